import { createHash } from 'node:crypto';
import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The host replaces this in the served page with the nonce of its launch (as long as it is, so
// sizes stay): `shell::assets::kStyleNoncePlaceholder`.
export const STYLE_NONCE_PLACEHOLDER = 'KvStyleNoncePlaceholder0';

// The <style> element a Radix select adds while its list is open; its text never changes.
export const SELECT_VIEWPORT_STYLE =
  '[data-radix-select-viewport]{scrollbar-width:none;-ms-overflow-style:none;-webkit-overflow-scrolling:touch;}' +
  '[data-radix-select-viewport]::-webkit-scrollbar{display:none}';

export const styleHash = (text: string) => `'sha256-${createHash('sha256').update(text).digest('base64')}'`;

// The built page allows scripts, styles and connections of its own origin only. Style elements
// that libraries add at run time (the scroll lock of dialogs, popovers and menus, whose sizes
// follow the scroll bar) carry the launch's nonce (src/app/styleNonce.ts); the select's fixed
// style goes by its hash. The development server injects inline styles and scripts, so it goes
// without the policy.
export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  `style-src 'self' 'nonce-${STYLE_NONCE_PLACEHOLDER}' ${styleHash(SELECT_VIEWPORT_STYLE)}`,
  "connect-src 'self'",
  "img-src 'self' data:",
  "font-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');

function contentSecurityPolicy(): Plugin {
  return {
    name: 'kestrelvane-csp',
    apply: 'build',
    // Right after the character set, before any element the policy governs; the nonce where
    // the page's script reads it.
    transformIndexHtml: (html) =>
      html.replace(
        /(<meta charset="UTF-8" \/>)/,
        `$1\n    <meta http-equiv="Content-Security-Policy" content="${CONTENT_SECURITY_POLICY}" />` +
          `\n    <meta property="csp-nonce" nonce="${STYLE_NONCE_PLACEHOLDER}" />`,
      ),
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), contentSecurityPolicy()],
  resolve: {
    alias: { '@': decodeURIComponent(new URL('./src', import.meta.url).pathname) },
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    // Screens driven by user events take seconds on a loaded two-core machine.
    testTimeout: 30_000,
  },
});
