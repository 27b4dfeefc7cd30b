// The sign-in overlay: stand-in until "Sign-in overlay" lands.
let closeHook: () => void = () => {};

export function openSignin(fullWindow = false): void {
  console.info(`[signin] no sign-in overlay to open (full window: ${fullWindow})`);
}

export function closeSignin(): void {
  closeHook();
}

export function setSigninCloseHook(hook: () => void): void {
  closeHook = hook;
}
