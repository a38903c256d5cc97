#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tinkerholt::test {

// Script stand-ins for command-line tools, written into a temporary folder
// to be put first on PATH. Each records every call's arguments (split
// exactly, newlines and quotes included), its standard input and the locale
// it saw, and answers from files chosen by the first argument:
// "<tool>.<first arg>.out|.err|.code", falling back to "<tool>.out|...".
class FakeTools {
public:
    FakeTools() { std::filesystem::create_directories(bin()); }

    std::filesystem::path bin() const { return m_dir.path() / "bin"; }
    const std::filesystem::path& state() const { return m_dir.path(); }

    void install(const std::string& tool) const {
        const std::string s = state().string();
        std::string script =
            "#!/bin/sh\ns='" + s + "'\nn=" + tool +
            "\n"
            "printf '%s\\0' \"$@\" >> \"$s/$n.calls\"\n"
            "printf '\\036' >> \"$s/$n.calls\"\n"
            "printf '%s|%s\\036' \"$LC_ALL\" \"$LANG\" >> \"$s/$n.locale\"\n"
            "cat > \"$s/$n.stdin\"\n"
            "b=\"$s/$n.$1\"; [ -e \"$b.out\" ] || [ -e \"$b.code\" ] || b=\"$s/$n\"\n"
            "[ -e \"$b.out\" ] && cat \"$b.out\"\n"
            "[ -e \"$b.err\" ] && cat \"$b.err\" >&2\n"
            "[ -e \"$b.code\" ] && exit $(cat \"$b.code\")\n"
            "exit 0\n";
        m_dir.write(std::filesystem::path("bin") / tool, script, true);
    }

    // The answer for calls whose first argument is `first` ("" for any).
    void answer(const std::string& tool, const std::string& first, const std::string& out,
                int code = 0, const std::string& err = "") const {
        const std::string base = first.empty() ? tool : tool + "." + first;
        m_dir.write(base + ".out", out);
        m_dir.write(base + ".err", err);
        m_dir.write(base + ".code", std::to_string(code));
    }

    std::vector<std::vector<std::string>> calls(const std::string& tool) const {
        std::vector<std::vector<std::string>> result;
        std::string data = read(tool + ".calls");
        size_t start = 0;
        while (start < data.size()) {
            size_t end = data.find('\036', start);
            if (end == std::string::npos) end = data.size();
            std::vector<std::string> args;
            std::string_view call(data.data() + start, end - start);
            while (!call.empty()) {
                size_t nul = call.find('\0');
                args.emplace_back(call.substr(0, nul));
                call.remove_prefix(nul == std::string_view::npos ? call.size() : nul + 1);
            }
            result.push_back(std::move(args));
            start = end + 1;
        }
        return result;
    }

    // A stand-in of the test's own making (one that hangs, or looks at its
    // environment).
    void write_script(const std::string& tool, const std::string& script) const {
        m_dir.write(std::filesystem::path("bin") / tool, script, true);
    }
    std::string read_file(const std::string& name) const { return read(name); }

    std::string stdin_of(const std::string& tool) const { return read(tool + ".stdin"); }
    std::string locale_of(const std::string& tool) const { return read(tool + ".locale"); }

private:
    std::string read(const std::string& name) const {
        std::ifstream in(state() / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    TempDir m_dir;
};

}  // namespace tinkerholt::test
