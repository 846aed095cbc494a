// Keeps the view on the application page: link clicks never navigate it. Links with a
// mailto:, tel:, http: or https: address go to the system's URL opener instead.
const OPENABLE = new Set(['mailto:', 'tel:', 'http:', 'https:']);

export function openableUrl(href: string, base: string): string | null {
  try {
    const url = new URL(href, base);
    return OPENABLE.has(url.protocol) ? url.href : null;
  } catch {
    return null;
  }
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
  window.open = (target?: string | URL) => {
    if (target) open(String(target));
    return null;
  };
  return () => {
    document.removeEventListener('click', onClick);
    document.removeEventListener('auxclick', onClick);
    window.open = originalOpen;
  };
}
