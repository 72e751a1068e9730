// Page module of the shell: paths. Joined with "/", repeated separators collapsed; ".." is kept
// (the native side refuses it where a path must stay inside a folder).
export async function join(...parts) {
  const joined = parts.filter((p) => typeof p === 'string' && p !== '').join('/');
  return joined.replace(/\/{2,}/g, '/');
}
