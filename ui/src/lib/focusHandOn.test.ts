import { afterEach, describe, expect, it } from 'vitest';
import { watchFocusHandOn } from './focusHandOn';

// A box in the page from HTML; `#gone` holds the focus when the case starts.
function box(html: string, attributes = '') {
  document.body.innerHTML = `<section id="root" ${attributes}>${html}</section><button id="outside">Outside</button>`;
  const root = document.getElementById('root')!;
  document.getElementById('gone')!.focus();
  return root;
}

// MutationObserver callbacks run as microtasks.
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));
const focused = () => document.activeElement?.id || document.activeElement?.tagName.toLowerCase();

let stops: (() => void)[] = [];
afterEach(() => {
  stops.forEach((stop) => stop());
  stops = [];
  document.body.innerHTML = '';
});

describe('focus hand-on', () => {
  const cases: { name: string; html: string; attributes?: string; want: string }[] = [
    {
      name: 'the element the control names',
      html: '<button id="first">First</button><button id="gone" data-focus-next="notes">Save</button><textarea id="notes" data-focus-key="notes"></textarea>',
      want: 'notes',
    },
    {
      name: 'the resting place when the named element is not there',
      html: '<button id="first">First</button><button id="gone" data-focus-next="validate">Enrich</button><p id="status" data-focus-home tabindex="-1">Waiting</p>',
      want: 'status',
    },
    {
      name: 'the box itself when it takes the focus',
      html: '<button id="first">First</button><button id="gone">Enrich</button>',
      attributes: 'tabindex="-1"',
      want: 'root',
    },
    {
      name: 'the first control shown, past disabled, hidden and inert ones',
      html:
        '<button id="off" disabled>Off</button><div aria-hidden="true"><button id="hidden">Hidden</button></div>' +
        '<div inert><a id="inert" href="#x">Inert</a></div><button id="gone">Accept</button><input id="field" />',
      want: 'field',
    },
  ];
  for (const c of cases) {
    it(`gives the focus of a control that goes away to ${c.name}`, async () => {
      const root = box(c.html, c.attributes);
      stops.push(watchFocusHandOn(root));
      document.getElementById('gone')!.remove();
      await settled();
      expect(focused()).toBe(c.want);
    });
  }

  it('gives the focus of a control disabled under it to the first named element that can take it', async () => {
    const root = box(
      '<button id="gone" data-focus-next="other table">Next</button><button id="other" data-focus-key="other" disabled>Previous</button>' +
        '<table id="table" data-focus-key="table" tabindex="-1"></table>',
    );
    stops.push(watchFocusHandOn(root));
    (document.getElementById('gone') as HTMLButtonElement).disabled = true;
    await settled();
    expect(focused()).toBe('table');
  });

  it('gives the focus back to a control moved inside the box, and leaves a focus the user put down', async () => {
    const root = box('<div id="a"><button id="gone">Down</button></div><div id="b"><button id="other">Other</button></div>');
    stops.push(watchFocusHandOn(root));
    root.appendChild(document.getElementById('a')!);
    await settled();
    expect(focused()).toBe('gone');

    (document.activeElement as HTMLElement).blur();
    root.appendChild(document.getElementById('b')!);
    await settled();
    expect(focused()).toBe('body');
  });

  it('waits for a control when the box offers none, and hears whom it gave the focus', async () => {
    const root = box('<button id="gone">Retry</button>');
    const heard: string[] = [];
    stops.push(watchFocusHandOn(root, (target) => heard.push(target.id)));
    document.getElementById('gone')!.remove();
    await settled();
    expect(focused()).toBe('body');
    root.insertAdjacentHTML('beforeend', '<p>Loading</p>');
    await settled();
    expect(focused()).toBe('body');
    root.insertAdjacentHTML('beforeend', '<button id="sign-in">Sign In</button>');
    await settled();
    expect(focused()).toBe('sign-in');
    expect(heard).toEqual(['sign-in']);
  });

  it('follows the focus inside the box and hands on from where it is', async () => {
    const root = box('<button id="gone">Save</button><button id="later" data-focus-next="notes">Later</button><textarea id="notes" data-focus-key="notes"></textarea>');
    stops.push(watchFocusHandOn(root));
    document.getElementById('later')!.focus();
    document.getElementById('gone')!.remove();
    await settled();
    expect(focused()).toBe('later');
    document.getElementById('later')!.remove();
    await settled();
    expect(focused()).toBe('notes');
  });

  it('leaves the focus alone once it was taken outside the box, and after the watch stops', async () => {
    const root = box('<button id="gone">Save</button><button id="next">Next</button>');
    const stop = watchFocusHandOn(root);
    document.getElementById('outside')!.focus();
    (document.activeElement as HTMLElement).blur();
    document.getElementById('gone')!.remove();
    await settled();
    expect(focused()).toBe('body');

    root.insertAdjacentHTML('afterbegin', '<button id="again">Again</button>');
    document.getElementById('again')!.focus();
    stop();
    document.getElementById('again')!.remove();
    await settled();
    expect(focused()).toBe('body');
  });
});
