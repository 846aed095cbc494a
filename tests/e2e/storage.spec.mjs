// The Cloud Storage screen end to end against the real back end and a real S3-API server
// (tests/support/s3): enable storage as an administrator, list, upload through the file input,
// create a folder, rename, move, delete, and open a download link and fetch it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR, skip } from './harness.mjs';
import { startSignedIn } from './provider.mjs';
import { BUCKET, startS3Peer } from './s3_peer.mjs';

describe('cloud storage screen', { timeout: 300_000 }, () => {
  let s3;
  let session;
  let page;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-s3-'));
  before(async () => {
    if (skip) return;
    s3 = await startS3Peer(dir);
    session = await startSignedIn('storage', { givenName: 'Sto', familyName: 'Rage', roles: ['admin'] });
    ({ page } = session);
  });
  after(async () => {
    await session?.close();
    s3?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const rows = () => page.getByTestId('storage-row');
  const row = (name) => rows().filter({ hasText: name });
  const names = async () => (await page.getByTestId('storage-row-name').allInnerTexts()).map((t) => t.trim());
  const menu = async (name, item) => {
    await page.getByRole('button', { name: `Actions for ${name}` }).click();
    await page.getByRole('menuitem', { name: item }).click();
  };

  test('enable, list, upload, folders, rename, move, delete and download', { skip, timeout: 240_000 }, () =>
    session.explain(async () => {
      await page.getByTestId('sidebar').getByRole('button', { name: 'Cloud Storage', exact: true }).click();
      await page.getByRole('button', { name: 'Enable Cloud Storage' }).click();
      await row('uploads').waitFor({ timeout: 30_000 });
      assert.deepEqual(await names(), ['documents', 'exports', 'My Files', 'uploads', 'users']);

      await row('uploads').click();
      await page.getByText('This folder is empty').waitFor();
      await page.locator('#file-upload').setInputFiles([
        { name: 'hello.txt', mimeType: 'text/plain', buffer: Buffer.from('hello from the page') },
      ]);
      await row('hello.txt').waitFor({ timeout: 30_000 });

      await page.getByRole('button', { name: 'New Folder' }).click();
      await page.getByPlaceholder('Folder name').fill('  Reports ');
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      await row('Reports').waitFor();

      await menu('hello.txt', 'Rename');
      await page.getByPlaceholder('New name').fill('greeting.txt');
      await page.getByRole('button', { name: 'Rename', exact: true }).click();
      await row('greeting.txt').waitFor();
      assert.deepEqual(await names(), ['Reports', 'greeting.txt']);

      // The screen offers no move; the page calls the command itself.
      const moved = await page.evaluate(async () => {
        const r = await fetch('/ipc/storage_move', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ oldPath: '/uploads/greeting.txt', newPath: '/uploads/Reports/greeting.txt' }),
        });
        return r.status;
      });
      assert.equal(moved, 200);
      await page.getByRole('button', { name: 'Refresh' }).click();
      await eventuallyNames(['Reports']);

      await row('Reports').click();
      await row('greeting.txt').waitFor();
      const opened = page.waitForRequest((r) => r.url().includes('/ipc/plugin') && r.url().includes('open_url'));
      await menu('greeting.txt', 'Download');
      await page.getByText('in your browser...').waitFor();
      const url = JSON.parse((await opened).postData()).url;
      assert.ok(url.startsWith(`http://${BUCKET}.s3.localhost:${s3.port}/tenants/`), url);
      // The browser fetches the link as the system browser would ({bucket}.s3.localhost is loopback to it).
      const tab = await page.context().newPage();
      const fetched = await tab.goto(url);
      assert.equal(fetched.status(), 200);
      assert.equal(await fetched.text(), 'hello from the page');
      await tab.close();
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-storage.png') });

      await page.getByTestId('storage-breadcrumb').getByRole('button', { name: 'uploads' }).click();
      await menu('Reports', 'Delete');
      await page.getByText('This will delete all files and folders inside it.').waitFor();
      await page.getByRole('button', { name: 'Delete', exact: true }).click();
      await page.getByText('This folder is empty').waitFor();
    }));

  test('files dropped outside the file browser stay out of the page; dropped inside they upload', { skip, timeout: 60_000 }, () =>
    session.explain(async () => {
      const outcome = await page.evaluate(() => {
        const fire = (target, type, fill) => {
          const data = new DataTransfer();
          fill(data);
          const event = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data });
          target.dispatchEvent(event);
          return event.defaultPrevented;
        };
        const file = (data) => data.items.add(new File(['stray'], 'stray.txt', { type: 'text/plain' }));
        const text = (data) => data.setData('text/plain', 'words');
        const sidebar = document.querySelector('[data-testid="sidebar"]');
        return {
          fileOver: fire(sidebar, 'dragover', file),
          fileDrop: fire(sidebar, 'drop', file),
          textOver: fire(sidebar, 'dragover', text),
        };
      });
      assert.deepEqual(outcome, { fileOver: true, fileDrop: true, textOver: false });

      await page.evaluate(() => {
        const zone = [...document.querySelectorAll('h1')].find((h) => h.textContent === 'Cloud Storage').closest('.relative');
        const data = new DataTransfer();
        data.items.add(new File(['dropped bytes'], 'dropped.txt', { type: 'text/plain' }));
        zone.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data }));
      });
      await row('dropped.txt').waitFor({ timeout: 30_000 });
      assert.match(await page.title(), /./);
      assert.equal(new URL(page.url()).pathname, '/');
    }));

  async function eventuallyNames(want) {
    const end = Date.now() + 15_000;
    let got = await names();
    while (JSON.stringify(got) !== JSON.stringify(want) && Date.now() < end) {
      await new Promise((r) => setTimeout(r, 200));
      got = await names();
    }
    assert.deepEqual(got, want);
  }
});
