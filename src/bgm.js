// Placeholder for the music player; replaced by the village tune module.
// The page calls initBgm once when its script runs.
export function initBgm(_deps) {}
