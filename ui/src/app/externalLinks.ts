// Keeps the view on the application page: link clicks never navigate it. Links with a
// mailto: (without query), tel:, http: or https: address go to the system's URL opener instead.
// Also builds those addresses from record data.
const OPENABLE = new Set(['mailto:', 'tel:', 'http:', 'https:']);

export function openableUrl(href: string, base: string): string | null {
  try {
    const url = new URL(href, base);
    if (!OPENABLE.has(url.protocol)) return null;
    // A mailto: query could add recipients, a subject or a body the user never saw.
    if (url.protocol === 'mailto:' && url.search !== '') return null;
    return url.href;
  } catch {
    return null;
  }
}

// A web address from a record, or null for anything that is not http or https.
export function webUrl(value: string | null | undefined): string | null {
  if (!value) return null;
  try {
    const url = new URL(value);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

// mailto: and tel: addresses of raw record values: every character that could start a query,
// a fragment or an escape is encoded, so the value stays one address.
export function mailtoHref(email: string): string {
  return `mailto:${encodeURIComponent(email.trim()).replace(/%40/g, '@')}`;
}

export function telHref(phone: string): string {
  return `tel:${encodeURIComponent(phone.trim())}`;
}

// The browser's own window.open while installExternalLinks has replaced it.
let browserOpen: typeof window.open | null = null;

// Tabs of the browser itself, bypassing the link handling: only for the --serve sign-in, on the
// user's click. A blank tab to point somewhere later (null when the browser refuses it), or a
// tab showing `url` that knows nothing of this page.
export function openBrowserTab(): Window | null {
  const tab = (browserOpen ?? window.open).call(window, '', '_blank');
  if (tab) tab.opener = null;
  return tab;
}

export function openUrlInBrowserTab(url: string): void {
  (browserOpen ?? window.open).call(window, url, '_blank', 'noopener,noreferrer');
}

export function installExternalLinks(openUrl: (url: string) => Promise<unknown>): () => void {
  const open = (href: string) => {
    const url = openableUrl(href, window.location.href);
    // The page's own origin is never handed out: the system browser holds no session for it.
    if (url && new URL(url).origin !== window.location.origin) openUrl(url).catch((error) => console.error('Failed to open link:', error));
  };
  const onClick = (event: MouseEvent) => {
    if (event.defaultPrevented || !(event.target instanceof Element)) return;
    const anchor = event.target.closest('a[href]');
    if (!(anchor instanceof HTMLAnchorElement)) return;
    // A link to a place on this page only scrolls.
    if ((anchor.getAttribute('href') ?? '').startsWith('#')) return;
    event.preventDefault();
    open(anchor.href);
  };
  document.addEventListener('click', onClick);
  document.addEventListener('auxclick', onClick);
  const originalOpen = window.open;
  browserOpen = originalOpen;
  window.open = (target?: string | URL) => {
    if (target) open(String(target));
    return null;
  };
  return () => {
    document.removeEventListener('click', onClick);
    document.removeEventListener('auxclick', onClick);
    window.open = originalOpen;
    browserOpen = null;
  };
}
