// The page's own file dialogs in `--serve` mode against the real back end: a save request shows
// in every open page prefilled with the default folder and name; cancel answers null; a typed
// path is checked by the back end (a refusal stays in the dialog), granted and then written by
// `plugin:fs|write_file`, while an ungranted path is refused; an existing file is replaced only
// after the user confirms; an open request answered in a second page closes the first page's
// dialog; a save request whose page is reloaded ends and is not shown again.
// Run: node tests/e2e/file_dialog.spec.mjs (see harness.mjs).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { APP_DB, launchBrowser, skip, startBinary } from './harness.mjs';
import { assertDialogFits } from './layout.mjs';

// Runs a command from inside the page, as the front end does; resolves with status and value.
function call(page, command, args) {
  return page.evaluate(
    async ([name, body]) => {
      const response = await fetch(`/ipc/${name}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      return { status: response.status, value: JSON.parse(await response.text()) };
    },
    [command, args],
  );
}

describe('page file dialogs', { timeout: 200_000 }, () => {
  let browser;
  let app;
  let dir;
  before(async () => {
    if (skip) return;
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-dialog-'));
    app = await startBinary({ appDatabaseUrl: APP_DB });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  async function openPage() {
    const page = await browser.context.newPage();
    await page.goto(app.url);
    await page.getByTestId('login-screen').waitFor({ timeout: 90_000 });
    return page;
  }

  test('save: cancel, a refused path, a granted path written; open answered in another page', { skip, timeout: 150_000 }, async () => {
    const page = await openPage();
    const second = await openPage();
    const options = { title: 'Save Report', defaultPath: 'report.csv', filters: [{ name: 'CSV Files', extensions: ['csv'] }] };

    // Cancel answers null, and the dialog closes in every page.
    let saving = call(page, 'plugin:dialog|save', { options });
    const dialog = page.getByTestId('file-dialog');
    await dialog.getByRole('heading', { name: 'Save Report' }).waitFor();
    await second.getByTestId('file-dialog').waitFor();
    const field = dialog.getByLabel('Path');
    assert.match(await field.inputValue(), /\/kv-e2e-home-[^/]+\/report\.csv$/);
    await dialog.getByText('CSV Files (*.csv)').waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.deepEqual(await saving, { status: 200, value: null });
    await second.getByTestId('file-dialog').waitFor({ state: 'hidden' });
    await dialog.waitFor({ state: 'hidden' });

    // A path in a missing folder is refused in the dialog; a good one is returned and granted.
    saving = call(page, 'plugin:dialog|save', { options });
    await field.fill(path.join(dir, 'missing', 'report.csv'));
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByText(`The folder ${path.join(dir, 'missing')} does not exist`).waitFor();
    await assertDialogFits(dialog, 'the save dialog with its refusal');
    const target = path.join(dir, 'report.csv');
    await field.fill(target);
    await field.press('Enter');
    assert.deepEqual(await saving, { status: 200, value: target });
    await second.getByTestId('file-dialog').waitFor({ state: 'hidden' });

    const bytes = [...Buffer.from('name,city\nAnn,"Erie, PA"\n')];
    assert.deepEqual(await call(page, 'plugin:fs|write_file', { path: target, data: bytes }), { status: 200, value: null });
    assert.deepEqual([...fs.readFileSync(target)], bytes);
    const elsewhere = path.join(dir, 'not-chosen.csv');
    assert.deepEqual(await call(page, 'plugin:fs|write_file', { path: elsewhere, data: bytes }), {
      status: 400,
      value: `The file ${elsewhere} was not chosen in a save dialog`,
    });
    assert.equal(fs.existsSync(elsewhere), false);

    // Choosing the file that now exists asks before it is replaced.
    saving = call(page, 'plugin:dialog|save', { options });
    await field.fill(target);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByText('A file named “report.csv” already exists. Do you want to replace it?').waitFor();
    await assertDialogFits(dialog, 'the save dialog asking to replace');
    await dialog.getByRole('button', { name: 'Replace' }).click();
    assert.deepEqual(await saving, { status: 200, value: target });

    // Open: the second page answers first; the first page's dialog goes away.
    const names = path.join(dir, 'names.csv');
    fs.writeFileSync(names, 'name,gender\n');
    const opening = call(page, 'plugin:dialog|open', { options: { multiple: false, directory: false, filters: [{ name: 'CSV', extensions: ['csv'] }] } });
    await dialog.getByRole('heading', { name: 'Open File' }).waitFor();
    const other = second.getByTestId('file-dialog');
    await other.getByLabel('Path').fill(names);
    await other.getByRole('button', { name: 'Open' }).click();
    assert.deepEqual(await opening, { status: 200, value: names });
    await dialog.waitFor({ state: 'hidden' });
    // Opening grants no write.
    assert.equal((await call(page, 'plugin:fs|write_file', { path: names, data: [] })).status, 400);
    assert.equal(fs.readFileSync(names, 'utf8'), 'name,gender\n');

    // The page that asked is reloaded: its call is gone, so the dialog ends in every page and
    // the reloaded page does not show it again.
    call(page, 'plugin:dialog|save', { options }).catch(() => {});
    await dialog.getByRole('heading', { name: 'Save Report' }).waitFor();
    await other.waitFor();
    await page.reload();
    await other.waitFor({ state: 'hidden', timeout: 10_000 });
    await page.getByTestId('login-screen').waitFor({ timeout: 90_000 });
    assert.deepEqual(await call(page, 'dialog_pending', {}), { status: 200, value: null });
    await page.waitForTimeout(500);
    assert.equal(await page.getByTestId('file-dialog').count(), 0);
  });
});
