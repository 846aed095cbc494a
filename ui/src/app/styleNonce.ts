import { setNonce } from 'get-nonce';

// The nonce the host wrote into this page for style elements that libraries add at run time
// (the scroll lock of dialogs, popovers and menus goes through get-nonce). Null when the page
// has none (the development server, unit tests).
export function pageStyleNonce(doc: Document = document): string | null {
  const meta = doc.querySelector<HTMLMetaElement>('meta[property="csp-nonce"]');
  // The property, as browsers hide the attribute's value once the page has a policy.
  const nonce = meta?.nonce || meta?.getAttribute('nonce') || '';
  return nonce ? nonce : null;
}

export function installStyleNonce(doc: Document = document): void {
  const nonce = pageStyleNonce(doc);
  if (nonce) setNonce(nonce);
}
