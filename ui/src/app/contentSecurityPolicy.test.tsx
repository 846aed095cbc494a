import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { Dialog, DialogContent, DialogDescription, DialogTitle } from '@/components/ui/dialog';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { CONTENT_SECURITY_POLICY, STYLE_NONCE_PLACEHOLDER, styleHash } from '../../vite.config';
import { installStyleNonce, pageStyleNonce } from './styleNonce';

const policy = CONTENT_SECURITY_POLICY.split('; ');
const styles = () => [...document.querySelectorAll('style')];

describe('content security policy', () => {
  it('scripts stay same-origin; styles are the own ones, the nonce and one fixed hash', () => {
    expect(policy).toContain("script-src 'self'");
    expect(policy.filter((d) => d.startsWith('style-src'))).toEqual([
      expect.stringMatching(new RegExp(`^style-src 'self' 'nonce-${STYLE_NONCE_PLACEHOLDER}' 'sha256-[^']+'$`)),
    ]);
    expect(policy.join(';')).not.toContain('unsafe');
  });

  it('gives the scroll lock style of an open dialog the nonce the page carries', async () => {
    const meta = document.createElement('meta');
    meta.setAttribute('property', 'csp-nonce');
    meta.setAttribute('nonce', 'bm9uY2Utb2YtdGhlLWxhdW5jaA');
    document.head.appendChild(meta);
    expect(pageStyleNonce()).toBe('bm9uY2Utb2YtdGhlLWxhdW5jaA');
    installStyleNonce();
    render(
      <Dialog open>
        <DialogContent>
          <DialogTitle>Edit Organization</DialogTitle>
          <DialogDescription>Update your company information</DialogDescription>
        </DialogContent>
      </Dialog>,
    );
    await screen.findByText('Edit Organization');
    const scrollLock = styles().filter((s) => (s.textContent ?? '').includes('data-scroll-locked'));
    expect(scrollLock).toHaveLength(1);
    expect(scrollLock[0].getAttribute('nonce')).toBe('bm9uY2Utb2YtdGhlLWxhdW5jaA');
  });

  it('allows by hash exactly the style an open select adds', async () => {
    render(
      <Select open value="a">
        <SelectTrigger>
          <SelectValue />
        </SelectTrigger>
        <SelectContent>
          <SelectItem value="a">Alpha</SelectItem>
        </SelectContent>
      </Select>,
    );
    await screen.findByRole('option', { name: 'Alpha' });
    const viewport = styles().filter((s) => (s.textContent ?? '').includes('data-radix-select-viewport'));
    expect(viewport).toHaveLength(1);
    expect(policy.find((d) => d.startsWith('style-src'))).toContain(styleHash(viewport[0].textContent ?? ''));
  });
});
