import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { Dialog, DialogContent, DialogDescription, DialogTitle } from '@/components/ui/dialog';
import { CONTENT_SECURITY_POLICY, styleHash } from '../../vite.config';

describe('content security policy', () => {
  it('allows by hash exactly the style an open dialog adds, scripts stay same-origin', async () => {
    // No document scroll bar, as in the app's full-height layout.
    Object.defineProperty(document.documentElement, 'clientWidth', { configurable: true, value: window.innerWidth });
    render(
      <Dialog open>
        <DialogContent>
          <DialogTitle>Edit Organization</DialogTitle>
          <DialogDescription>Update your company information</DialogDescription>
        </DialogContent>
      </Dialog>,
    );
    await screen.findByText('Edit Organization');
    const added = [...document.head.querySelectorAll('style')].map((s) => s.textContent ?? '');
    const scrollLock = added.filter((text) => text.includes('data-scroll-locked'));
    expect(scrollLock).toHaveLength(1);
    const policy = CONTENT_SECURITY_POLICY.split('; ');
    expect(policy).toContain(`style-src 'self' ${styleHash(scrollLock[0])}`);
    expect(policy).toContain("script-src 'self'");
  });
});
