// The page's calls to the back end. The bridge may be missing (the page
// opened on its own) or throw at once; every call still yields a promise.

export function invoke(cmd, args) {
  try {
    return Promise.resolve(window.bridge.invoke(cmd, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

export function listen(event, handler) {
  try {
    const r = window.bridge.listen(event, handler);
    if (r && typeof r.catch === 'function') r.catch(() => {});
  } catch {
    // No bridge: the page stays as loaded.
  }
}

export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// The answer a call gets when a newer call of its kind replaced it before it
// ran: the newer call answers for both, so nothing is shown for this one.
export const SUPERSEDED = 'superseded';
