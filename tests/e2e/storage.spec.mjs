// The Cloud Storage screen end to end against the real back end and a real S3-API server
// (tests/support/s3): enable storage as an administrator, list, upload through the file input,
// create a folder, rename, move, delete, and open a download link and fetch it; the row menus,
// the drop zone and the upload panel; folders opened by keyboard; the focus after a rename, a
// delete and an opened folder; a store that stops and comes back; and rows of the longest names.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { focusComesTo } from './focus.mjs';
import { OUT_DIR, skip } from './harness.mjs';
import { assertDialogFits, assertScreenFits } from './layout.mjs';
import { startSignedIn, stopChild } from './provider.mjs';
import { setEnv, startS3 } from './s3_store.mjs';

const BUCKET = 'kv-bucket';
const S3_SERVER = new URL('../support/s3/server.mjs', import.meta.url).pathname;
const UNREACHABLE = 'The storage service could not be reached; please try again later.';

// The S3 server again on the port and objects it had, once it says it is ready.
function restartS3(port, dir) {
  const child = spawn('node', [S3_SERVER], {
    env: { ...process.env, PORT: String(port), DIR: path.join(dir, 'objects'), BUCKET, NODE_OPTIONS: '--openssl-legacy-provider' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let output = '';
    const timer = setTimeout(() => reject(new Error(`the S3 server did not start again: ${output}`)), 15_000);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (/^READY \d+$/m.test(output)) {
        clearTimeout(timer);
        resolve(child);
      }
    });
    child.stderr.on('data', (chunk) => (output += chunk));
    child.once('exit', () => reject(new Error(`the S3 server ended: ${output}`)));
  });
}

describe('cloud storage screen', { timeout: 300_000 }, () => {
  let s3;
  let session;
  let page;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-s3-'));
  let restoreEnv;
  before(async () => {
    if (skip) return;
    s3 = await startS3(dir, BUCKET);
    restoreEnv = setEnv(s3.settings);
    session = await startSignedIn('storage', { givenName: 'Sto', familyName: 'Rage', roles: ['admin'] });
    ({ page } = session);
  });
  after(async () => {
    await session?.close();
    if (s3) await stopChild(s3.child);
    restoreEnv?.();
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
      await assertDialogFits(page.getByRole('dialog'), 'the New Folder dialog');
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      await row('Reports').waitFor();

      await menu('hello.txt', 'Rename');
      await page.getByPlaceholder('New name').fill('greeting.txt');
      await assertDialogFits(page.getByRole('dialog'), 'the Rename dialog');
      await page.getByRole('button', { name: 'Rename', exact: true }).click();
      await row('greeting.txt').waitFor();
      assert.deepEqual(await names(), ['Reports', 'greeting.txt']);
      // The row that opened the dialog is gone; its successor under the new name takes the focus.
      await focusComesTo(page, 'Actions for greeting.txt', 'after the rename, the focus');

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
      await focusComesTo(page, 'Files', 'after the delete, the focus');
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

  test('menus offer what applies, the drop zone fills the screen, the upload panel has no empty band', { skip, timeout: 90_000 }, () =>
    session.explain(async () => {
      await page.getByTestId('storage-breadcrumb').getByRole('button', { name: 'Root' }).click();
      await row('documents').waitFor();
      // Default folders and My Files have nothing to offer, so no menu button; a folder has no Rename.
      for (const name of ['documents', 'exports', 'My Files', 'uploads', 'users'])
        assert.equal(await page.getByRole('button', { name: `Actions for ${name}` }).count(), 0, name);
      await row('documents').click();
      await page.getByText('This folder is empty').waitFor();
      await page.getByRole('button', { name: 'New Folder' }).click();
      await page.getByPlaceholder('Folder name').fill('Cases');
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      await row('Cases').waitFor();
      await page.getByRole('button', { name: 'Actions for Cases' }).click();
      assert.deepEqual((await page.getByRole('menuitem').allInnerTexts()).map((t) => t.trim()), ['Delete']);
      await page.keyboard.press('Escape');

      // Files dragged over the empty lower part of the screen: the overlay covers the whole
      // screen, and a drop there uploads.
      const geometry = await page.evaluate(() => {
        const main = document.querySelector('main').getBoundingClientRect();
        const target = document.elementFromPoint(main.left + main.width / 2, main.bottom - 20);
        const data = new DataTransfer();
        data.items.add(new File(['x'], 'x.txt', { type: 'text/plain' }));
        target.dispatchEvent(new DragEvent('dragenter', { bubbles: true, cancelable: true, dataTransfer: data }));
        return { main: { top: main.top, bottom: main.bottom } };
      });
      const overlay = page.getByText('Drop files to upload').locator('..');
      await overlay.waitFor();
      const box = await overlay.boundingBox();
      assert.ok(box.y + box.height >= geometry.main.bottom - 16, `the overlay ends at ${box.y + box.height}, the screen at ${geometry.main.bottom}`);
      await page.evaluate(() => {
        const main = document.querySelector('main').getBoundingClientRect();
        const target = document.elementFromPoint(main.left + main.width / 2, main.bottom - 20);
        const data = new DataTransfer();
        for (const name of ['one.txt', 'two.txt', 'three.txt']) data.items.add(new File([name], name, { type: 'text/plain' }));
        target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data }));
      });
      const status = page.getByText('Uploading 3 of 3 files');
      await status.waitFor({ timeout: 30_000 });
      const panel = await page.getByTestId('upload-panel').boundingBox();
      const line = await status.boundingBox();
      assert.ok(line.y - panel.y <= 32, `${line.y - panel.y} px above the upload status`);
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-storage-upload.png') });
      await row('three.txt').waitFor({ timeout: 30_000 });
      await page.setViewportSize({ width: 1024, height: 768 });
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-storage-1024.png') });
      await page.setViewportSize({ width: 1400, height: 900 });
    }));

  test('folder rows, default folders included, are Tab stops with a solid ring that Enter opens', { skip, timeout: 60_000 }, () =>
    session.explain(async () => {
      await page.getByTestId('storage-breadcrumb').getByRole('button', { name: 'Root' }).click();
      await row('uploads').waitFor();
      await page.getByTestId('storage-breadcrumb').getByRole('button', { name: 'Root' }).focus();
      let focused = null;
      for (let i = 0; i < 30 && focused !== '/uploads'; i++) {
        await page.keyboard.press('Tab');
        focused = await page.evaluate(() => document.activeElement?.dataset?.path ?? null);
      }
      assert.equal(focused, '/uploads');
      const ring = await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return { style: style.outlineStyle, width: parseFloat(style.outlineWidth) };
      });
      assert.equal(ring.style, 'solid');
      assert.ok(ring.width >= 2, `outline ${ring.width} px`);
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-storage-focus.png') });
      await page.keyboard.press('Enter');
      await row('dropped.txt').waitFor();
      await page.getByText('1 item', { exact: true }).waitFor();
      // The opened row has gone with its folder: the list holds the focus, and Tab goes on in it.
      await focusComesTo(page, 'Files', 'after opening the folder, the focus');
      await page.keyboard.press('Tab');
      await focusComesTo(page, 'Actions for dropped.txt', 'the next Tab');
    }));

  test('a store that stops: the folder says it could not be read with a Retry, the dialogs say why', { skip, timeout: 90_000 }, () =>
    session.explain(async () => {
      await row('dropped.txt').waitFor();
      await stopChild(s3.child);

      await page.getByRole('button', { name: 'New Folder' }).click();
      await page.getByPlaceholder('Folder name').fill('Later');
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('alert').filter({ hasText: UNREACHABLE }).waitFor({ timeout: 30_000 });
      await assertDialogFits(dialog, 'the New Folder dialog with its error');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });

      await menu('dropped.txt', 'Delete');
      await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
      await dialog.getByRole('alert').waitFor({ timeout: 30_000 });
      assert.equal(await dialog.getByRole('alert').innerText(), UNREACHABLE);
      await assertDialogFits(dialog, 'the Delete dialog with its error');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });

      await page.getByRole('button', { name: 'Refresh' }).click();
      const failure = page.getByTestId('storage-list-error');
      await failure.waitFor({ timeout: 30_000 });
      const said = await failure.innerText();
      assert.ok(said.includes('This folder could not be read') && said.includes(UNREACHABLE), said);
      assert.equal(await page.getByText('This folder is empty').count(), 0);
      assert.equal(await page.getByText(/\b0 items\b/).count(), 0);
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-storage-unreadable.png') });
      await page.setViewportSize({ width: 1024, height: 768 });
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-storage-unreadable-1024.png') });
      await page.setViewportSize({ width: 1400, height: 900 });

      s3.child = await restartS3(s3.port, dir);
      await failure.getByRole('button', { name: 'Retry' }).click();
      await row('dropped.txt').waitFor({ timeout: 30_000 });
      assert.equal(await failure.count(), 0);
    }));

  test('a file and a folder of 200-character names are cut with their whole on hover', { skip, timeout: 60_000 }, () =>
    session.explain(async () => {
      const file = `${'F'.repeat(196)}.txt`;
      const folder = 'D'.repeat(200);
      await page.getByTestId('storage-breadcrumb').getByRole('button', { name: 'Root' }).click();
      await row('documents').click();
      await page.getByTestId('storage-breadcrumb').getByRole('button', { name: 'documents' }).waitFor();
      await page.locator('#file-upload').setInputFiles([{ name: file, mimeType: 'text/plain', buffer: Buffer.from('long') }]);
      await row(file).waitFor({ timeout: 30_000 });
      await page.getByRole('button', { name: 'New Folder' }).click();
      await page.getByPlaceholder('Folder name').fill(folder);
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      await row(folder).waitFor();
      for (const name of [file, folder])
        assert.equal(await row(name).getByTestId('storage-row-name').getAttribute('title'), name);
      await assertScreenFits(page.getByRole('main'), 'the file list with the longest names');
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
