import { describe, expect, it } from 'vitest';
import { mailtoHref, openableUrl, telHref } from './externalLinks';

describe('external links', () => {
  it.each([
    ['https://example.org/a?b=1', 'https://example.org/a?b=1'],
    ['tel:+12155550100', 'tel:+12155550100'],
    ['mailto:dee@example.com', 'mailto:dee@example.com'],
    ['mailto:dee@example.com?cc=boss@evil.test', null],
    ['mailto:dee@example.com?body=hi', null],
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
  ])('opens %s as %s', (href, expected) => {
    expect(openableUrl(href, 'http://127.0.0.1:27415/')).toBe(expected);
  });

  it('keeps raw record values one address with nothing that can start a query', () => {
    for (const raw of ['a@b.test?subject=x', 'a@b.test#frag', 'a%40b@c.test', ' a@b.test&cc=c@d.test ']) {
      const href = mailtoHref(raw);
      expect(openableUrl(href, 'http://127.0.0.1/')).toBe(href);
      expect(decodeURIComponent(href.slice('mailto:'.length))).toBe(raw.trim());
    }
    expect(telHref('+1 (215) 555-0100?x')).toBe('tel:%2B1%20(215)%20555-0100%3Fx');
  });
});
