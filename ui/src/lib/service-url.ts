// Where the pages may send a request that carries a password, a token or a code: https, or plain
// http only to this machine (localhost, a *.localhost name, [::1], 127.0.0.0/8). The program's
// own clients hold the same rule; an address outside it is never called.

const IPV4_LOOPBACK = /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/;

function isLoopbackHost(host: string): boolean {
  const h = host.toLowerCase();
  return h === 'localhost' || h.endsWith('.localhost') || h === '[::1]' || IPV4_LOOPBACK.test(h);
}

/** True for an absolute https address, or an http one whose host is this machine. */
export function isSafeServiceUrl(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol === 'https:') return true;
  // The URL parser has already normalised the host ("127.1" reads as 127.0.0.1).
  return url.protocol === 'http:' && isLoopbackHost(url.hostname);
}
