#!/usr/bin/python3
"""Builds src/assets/village-bgm.mp3, the village tune, from the score below.

Needs Debian's numpy and lame:  apt-get install python3-numpy lame
Run from anywhere:             tools/bgm/make_bgm.py [--wav out.wav] [--report]

The tune is a music box over a triangle-wave bass and soft ticks, in 6/8 at
one bar per 1.6 s. The page plays it as an endless loop whose last 1.6 s
cross-fade into its first 1.6 s, so the score is rendered on a circular
buffer of exactly one loop period (83 bars): tails of the last notes, and the
room echo, wrap round into the first bar. The shipped file is that period
followed by a copy of its first bar, so the two ends that overlap in the
player hold the same samples and the cross-fade cannot smear or double them.
The player's fades dip deepest halfway through the overlap, so the score
rests there: the last chord rings out, a breath, then the tune begins again.

Everything random (tick noise, room echo, dither) comes from fixed seeds,
and lame gets no date or tag text, so a rebuild gives the same file.
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 48000
EIGHTH = 12800  # samples; six per bar, so a bar is exactly 1.6 s
BAR = 6 * EIGHTH
LOOP_BARS = 83  # one breath bar, a two-bar intro and five 16-bar sections
PERIOD = LOOP_BARS * BAR  # 132.8 s
OVERLAP = BAR  # the player's 1.6 s cross-fade
PEAK = 10 ** (-3.0 / 20)  # leaves room for the encoder's overshoot
LAME_QUALITY = "4"

HERE = os.path.dirname(os.path.abspath(__file__))
OUT_MP3 = os.path.normpath(os.path.join(HERE, "../../src/assets/village-bgm.mp3"))

NOTE_INDEX = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


def midi(name):
    """'F#5' / 'Bb3' / 'C6' -> MIDI note number."""
    letter, rest = name[0], name[1:]
    shift = 0
    while rest and rest[0] in "#b":
        shift += 1 if rest[0] == "#" else -1
        rest = rest[1:]
    return 12 * (int(rest) + 1) + NOTE_INDEX[letter] + shift


def hz(m):
    return 440.0 * 2 ** ((m - 69) / 12)


# ---------------------------------------------------------------- the score
# Melody bars: "pitch:eighths" tokens, six eighths a bar; "r" is a rest.
# Chords: one per bar, a root name, then "m" for minor or "7" for a dominant
# seventh; a bare name is major.

A_MELODY = [
    "C5:2 F5:1 A5:2 G5:1", "F5:3 A5:2 C6:1", "D6:2 C6:1 Bb5:2 A5:1", "C6:3 A5:3",
    "Bb5:2 A5:1 G5:2 F5:1", "E5:2 F5:1 G5:3", "A5:2 G5:1 F5:2 A5:1", "G5:6",
    "C5:2 F5:1 A5:2 G5:1", "F5:3 A5:2 C6:1", "D6:2 F6:1 D6:2 Bb5:1", "C6:3 Bb5:2 A5:1",
    "A5:2 C6:1 F5:2 A5:1", "G5:2 E5:1 C5:2 E5:1", "F5:6", "r:3 C5:1 D5:1 E5:1",
]
A_CHORDS = "F F Bb F Gm C F C7 F F Bb Bb F C7 F F"

B_MELODY = [
    "F5:2 E5:1 D5:2 A5:1", "A5:3 F5:2 A5:1", "D6:2 C6:1 Bb5:2 F5:1", "G5:3 E5:2 G5:1",
    "A5:2 G5:1 F5:2 D5:1", "G5:2 Bb5:1 D6:2 Bb5:1", "C#6:2 A5:1 E5:2 G5:1", "F5:3 D5:3",
    "D5:2 F5:1 Bb5:2 D6:1", "C6:2 Bb5:1 G5:2 E5:1", "F5:2 A5:1 C6:2 F6:1", "F6:2 E6:1 D6:3",
    "Bb5:2 D6:1 G5:2 Bb5:1", "A5:2 G5:1 E5:2 C5:1", "F5:3 A5:3", "G5:3 r:3",
]
B_CHORDS = "Dm Dm Bb C Dm Gm A7 Dm Bb C F Dm Gm C F C7"

C_MELODY = [
    "D6:3 C6:2 Bb5:1", "A5:3 C6:3", "Bb5:3 A5:2 G5:1", "F5:6",
    "G5:3 Bb5:2 Eb6:1", "D6:3 Bb5:3", "C6:2 Bb5:1 A5:2 G5:1", "G5:6",
    "F5:2 Bb5:1 D6:3", "C6:2 A5:1 F5:3", "G5:2 Bb5:1 D6:2 C6:1", "A5:6",
    "Bb5:2 A5:1 G5:2 F5:1", "E5:2 G5:1 C6:3", "A5:3 F5:3", "Bb5:3 G5:2 E5:1",
]
C_CHORDS = "Bb F Gm Dm Eb Bb C C7 Bb F Gm Dm Bb C F C7"

# The last section closes on a held tonic chord instead of the pickup.
END_MELODY = A_MELODY[:13] + ["G5:2 E5:1 C5:2 E5:1", "G5:2 A5:1 Bb5:2 E5:1", "F5:6"]
END_CHORDS = "F F Bb F Gm C F C7 F F Bb Bb F C7 C7 F"

INTRO_CHORDS = "F C7"

# Scale steps of F major, for the second voice a third below the tune.
F_MAJOR = [5, 7, 9, 10, 0, 2, 4]


def third_below(m):
    pc = m % 12
    if pc not in F_MAJOR:  # chromatic notes keep a plain minor third
        return m - 3
    i = F_MAJOR.index(pc)
    below = F_MAJOR[(i - 2) % 7]
    return m - ((pc - below) % 12)


def parse_bar(text):
    out, pos = [], 0
    for tok in text.split():
        name, n = tok.split(":")
        n = int(n)
        out.append((None if name == "r" else midi(name), pos, n))
        pos += n
    if pos != 6:
        raise ValueError(f"bar does not fill 6/8: {text!r}")
    return out


def chord_notes(sym):
    """Root MIDI note (bass octave), third, seventh-or-None."""
    name = sym.rstrip("m7")
    quality = sym[len(name):] or "M"
    root = midi(name + "2")
    while root < midi("F2"):
        root += 12
    while root > midi("E3"):
        root -= 12
    third = 3 if quality == "m" else 4
    seventh = 10 if quality == "7" else None
    return root, third, seventh


# ------------------------------------------------------------- instruments
def _env_tail(n, fade):
    """Cosine fade over the last `fade` samples, so every note ends at zero."""
    env = np.ones(n)
    f = min(fade, n)
    env[n - f:] = 0.5 * (1 + np.cos(np.linspace(0, np.pi, f)))
    return env


def music_box(m, seconds, vel):
    """A plucked steel tine: a decaying fundamental, a little octave and the
    bright inharmonic ping of the tine's second bending mode."""
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    f = hz(m)
    decay = 1.1 * (523.0 / f) ** 0.3
    wave_ = np.sin(2 * np.pi * f * t) * np.exp(-t / decay)
    wave_ += 0.22 * np.sin(2 * np.pi * 2 * f * t) * np.exp(-t / (decay * 0.45))
    if 6.27 * f < 16000:
        wave_ += 0.07 * np.sin(2 * np.pi * 6.27 * f * t) * np.exp(-t / 0.05)
    attack = np.minimum(1.0, t / 0.003)
    return vel * wave_ * attack * _env_tail(n, int(0.08 * RATE))


def triangle(m, seconds, vel):
    """Band-limited triangle, the chip bass: odd harmonics at 1/n^2."""
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    f = hz(m)
    wave_ = np.zeros(n)
    k = 1
    while k * f < 6000:
        wave_ += ((-1) ** ((k - 1) // 2)) * np.sin(2 * np.pi * k * f * t) / (k * k)
        k += 2
    wave_ *= 8 / np.pi**2
    env = np.minimum(1.0, t / 0.01) * (0.55 + 0.45 * np.exp(-t / 0.35))
    return vel * wave_ * env * _env_tail(n, int(0.06 * RATE))


def pulse(m, seconds, vel, duty=0.25):
    """Soft band-limited pulse with a slow vibrato, the chip second voice."""
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    f = hz(m)
    vib = 1 + 0.004 * np.sin(2 * np.pi * 5.2 * t) * np.minimum(1.0, t / 0.4)
    phase = 2 * np.pi * f * np.cumsum(vib) / RATE
    wave_ = np.zeros(n)
    k = 1
    while k * f < 5000:
        wave_ += (2 / (k * np.pi)) * math.sin(k * np.pi * duty) * np.cos(k * phase) / k**0.5
        k += 1
    env = np.minimum(1.0, t / 0.03) * np.exp(-t / 1.5)
    return vel * wave_ * env * _env_tail(n, int(0.12 * RATE))


def tick(rng, vel, bright):
    """A short filtered noise tick for the pulse of the bar."""
    n = int(0.045 * RATE)
    noise = rng.standard_normal(n)
    # First difference tilts the noise upwards; more passes sound brighter.
    for _ in range(bright):
        noise = np.diff(noise, prepend=0.0)
    noise /= np.max(np.abs(noise))
    t = np.arange(n) / RATE
    return vel * noise * np.exp(-t / 0.009) * _env_tail(n, 64)


def thump(vel):
    """Soft low knock on the downbeat: a sine falling from 110 to 55 Hz."""
    n = int(0.16 * RATE)
    t = np.arange(n) / RATE
    f = 55 + 55 * np.exp(-t / 0.03)
    phase = 2 * np.pi * np.cumsum(f) / RATE
    return vel * np.sin(phase) * np.exp(-t / 0.05) * _env_tail(n, 256)


# ------------------------------------------------------------------ render
class Loop:
    """A stereo circular buffer one loop period long; sound written past
    the end continues at the start."""

    def __init__(self, length):
        self.buf = np.zeros((2, length))
        self.length = length

    def add(self, start, mono, pan):
        # Equal-power pan, -1 left .. +1 right.
        a = (pan + 1) * np.pi / 4
        gains = (math.cos(a), math.sin(a))
        pos = start % self.length
        while mono.size:
            take = min(mono.size, self.length - pos)
            for ch in (0, 1):
                self.buf[ch, pos:pos + take] += gains[ch] * mono[:take]
            mono = mono[take:]
            pos = 0


def sections():
    """(first bar, melody bars, chord symbols, flags) in loop order."""
    out = []
    bar = 1  # bar 0 is the breath that the player's cross-fade spans
    out.append((bar, [None, None], INTRO_CHORDS.split(), {"intro"}))
    bar += 2
    for mel, chords, flags in (
        (A_MELODY, A_CHORDS, set()),
        (B_MELODY, B_CHORDS, {"minor"}),
        (A_MELODY, A_CHORDS, {"second"}),
        (C_MELODY, C_CHORDS, {"soft"}),
        (END_MELODY, END_CHORDS, {"second", "end"}),
    ):
        out.append((bar, mel, chords.split(), flags))
        bar += 16
    assert bar == LOOP_BARS, bar
    return out


def render():
    loop = Loop(PERIOD)
    rng = np.random.default_rng(20261216)
    sec = EIGHTH / RATE

    for first, melody, chords, flags in sections():
        for i, (sym, mel) in enumerate(zip(chords, melody)):
            bar = first + i
            at = bar * BAR
            last_bar = "end" in flags and i == len(chords) - 1
            root, third, seventh = chord_notes(sym)
            fifth = root + 7

            # Bass: root on the first beat, fifth on the second.
            if last_bar:
                loop.add(at, triangle(root, 6 * sec + 0.4, 0.30), 0.0)
            else:
                loop.add(at, triangle(root, 3 * sec, 0.30), 0.0)
                loop.add(at + 3 * EIGHTH, triangle(fifth, 3 * sec, 0.24), 0.0)

            # Broken chord in the tine's lower octave.
            top = root + 12 + (seventh if seventh else 12)
            arp = [root + 12, fifth + 12, root + 24, root + 24 + third, top, fifth + 12]
            arp_vel = 0.10 if "soft" in flags else 0.13
            if last_bar:
                for m in (root + 12, fifth + 12, root + 24, root + 24 + third):
                    loop.add(at, music_box(m, 3.0, 0.12), -0.35)
            else:
                for k, m in enumerate(arp):
                    accent = 1.15 if k in (0, 3) else 0.9
                    loop.add(at + k * EIGHTH, music_box(m, 1.4, arp_vel * accent), -0.35)

            # Rhythm: knock on the downbeat, ticks on the eighths.
            if not last_bar and "intro" not in flags:
                knock = 0.20 if "soft" not in flags else 0.12
                loop.add(at, thump(knock), 0.0)
                for k in range(6):
                    vel = (0.10, 0.04, 0.06, 0.09, 0.04, 0.06)[k]
                    if "soft" in flags:
                        vel *= 0.6
                    loop.add(at + k * EIGHTH, tick(rng, vel, 2 if k % 3 else 1), 0.25)
            elif "intro" in flags:
                loop.add(at + 3 * EIGHTH, tick(rng, 0.05, 1), 0.25)

            if mel is None:
                continue
            for m, pos, n in parse_bar(mel):
                if m is None:
                    continue
                ring = n * sec + (2.2 if last_bar else 0.9)
                loop.add(at + pos * EIGHTH, music_box(m, ring, 0.30), 0.2)
                if "second" in flags:
                    loop.add(at + pos * EIGHTH, pulse(third_below(m) - 12, n * sec + 0.15, 0.06), -0.15)
                if "minor" in flags and n >= 3:
                    # Long notes of the minor section get a soft octave shimmer.
                    loop.add(at + pos * EIGHTH, music_box(m + 12, ring, 0.05), 0.45)

    return room(loop.buf, rng)


def room(dry, rng):
    """A small room: circular convolution with a decaying noise response, so
    the echo of the last bar also wraps round into the first."""
    n_ir = int(1.2 * RATE)
    t = np.arange(n_ir) / RATE
    wet = np.empty_like(dry)
    for ch in (0, 1):
        ir = rng.standard_normal(n_ir) * np.exp(-t / 0.28)
        ir = np.convolve(ir, np.ones(12) / 12, mode="same")  # darken
        ir[: int(0.012 * RATE)] = 0  # pre-delay
        ir /= np.sqrt(np.sum(ir**2))
        spectrum = np.fft.rfft(dry[ch]) * np.fft.rfft(ir, n=dry.shape[1])
        wet[ch] = np.fft.irfft(spectrum, n=dry.shape[1])
    return dry + 0.22 * wet


def to_pcm16(x, rng):
    """Scale to the target peak, add TPDF dither, round to 16-bit."""
    x = x - x.mean(axis=1, keepdims=True)
    x = x * (PEAK / np.max(np.abs(x)))
    dither = (rng.random(x.shape) - rng.random(x.shape)) / 32768.0
    return np.clip(np.round((x + dither) * 32767), -32767, 32767).astype(np.int16)


def write_wav(path, pcm):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.ascontiguousarray(pcm.T).tobytes())


def read_wav(path):
    with wave.open(path, "rb") as w:
        rate, ch, n = w.getframerate(), w.getnchannels(), w.getnframes()
        data = np.frombuffer(w.readframes(n), dtype=np.int16).astype(np.float64) / 32768.0
    return rate, data.reshape(-1, ch).T


# --------------------------------------------------------------- the seam
def player_gain(length, xf, rate, offset=0.0, fade_in=None):
    """The gain one pass gets from the page's player: exponential ramps from
    0.0001 to 1 over the fade-in and from 1 to 0.0001 over the last xf."""
    if fade_in is None:
        fade_in = xf
    play = length - offset
    fi = max(0.01, min(fade_in, play / 2))
    hold = max(fi, play - xf)
    t = np.arange(int(round(play * rate))) / rate
    g = np.ones_like(t)
    up = t < fi
    g[up] = 1e-4 * (1e4 ** (t[up] / fi))
    down = t >= hold
    g[down] = 1e-4 ** ((t[down] - hold) / (play - hold))
    return g


def seam_report(x, rate, label):
    """Plays two passes the way the page does and compares the seam with the
    body of the track: sample-to-sample jumps and short-window loudness."""
    n = x.shape[1]
    length = n / rate
    xf = min(1.6, length / 3)
    period = length - xf
    p = int(round(period * rate))
    g = player_gain(length, xf, rate)
    out = np.zeros((2, p + n))
    for start in (0, p):
        out[:, start:start + n] += x * g
    seam = slice(p - rate // 10, n + rate // 10)
    body = slice(2 * rate, p - 2 * rate)
    jumps = np.abs(np.diff(out, axis=1)).max(axis=0)
    win = rate // 20

    def rms(a):
        k = a.shape[1] // win
        return np.sqrt((a[:, : k * win].reshape(2, k, win) ** 2).mean(axis=(0, 2)))

    body_rms = rms(out[:, body])
    seam_rms = rms(out[:, p:n])
    peak = np.abs(x).max()
    print(f"{label}: {length:.3f} s, period {period:.3f} s, peak {20 * np.log10(peak):.2f} dBFS")
    print(f"  max jump: seam {jumps[seam].max():.5f}, body {jumps[body].max():.5f} "
          f"(body 99.9th pct {np.percentile(jumps[body], 99.9):.5f})")
    print(f"  50 ms RMS: body median {20 * np.log10(np.median(body_rms)):.1f} dBFS, "
          f"body min {20 * np.log10(body_rms.min()):.1f}; seam max "
          f"{20 * np.log10(seam_rms.max()):.1f}, seam min {20 * np.log10(seam_rms.min() + 1e-12):.1f}")
    # The same two passes without the player's gain: how far the seam's sound
    # is from the track simply continuing (zero when its ends match).
    head, tail = x[:, : n - p], x[:, p:]
    print(f"  tail vs head max difference: {np.abs(head - tail).max():.5f}")
    return jumps[seam].max(), jumps[body].max()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=OUT_MP3, help="MP3 to write")
    ap.add_argument("--wav", help="also keep the rendered WAV here")
    ap.add_argument("--report", action="store_true", help="measure levels and the loop seam")
    args = ap.parse_args()

    loop = render()
    track = np.concatenate([loop, loop[:, :OVERLAP]], axis=1)
    pcm = to_pcm16(track, np.random.default_rng(7))

    with tempfile.TemporaryDirectory() as tmp:
        wav = args.wav or os.path.join(tmp, "village-bgm.wav")
        write_wav(wav, pcm)
        os.makedirs(os.path.dirname(args.out), exist_ok=True)
        subprocess.run(
            ["lame", "--quiet", "--noreplaygain", "-V", LAME_QUALITY, "--resample", "48",
             "-m", "j", wav, args.out],
            check=True,
        )
        size = os.path.getsize(args.out)
        print(f"wrote {args.out}: {size / 1e6:.2f} MB, {pcm.shape[1] / RATE:.3f} s")
        if args.report:
            seam_report(pcm.astype(np.float64) / 32768.0, RATE, "wav")
            decoded = os.path.join(tmp, "decoded.wav")
            subprocess.run(["lame", "--quiet", "--decode", args.out, decoded], check=True)
            rate, x = read_wav(decoded)
            seam_report(x, rate, "mp3 decoded")
            clipped = int(np.sum(np.abs(x) >= 32767 / 32768))
            print(f"  decoded samples at full scale: {clipped}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
