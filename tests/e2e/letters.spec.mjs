// Browser journey of the AI Letter Generator and the gender card against the real back end and
// the fake chat-completions service: generate a letter, see and copy it, save it as a Word
// document and read its document.xml, find the attempts in the history (a failure shown as
// text, the longest refusal wrapped whole and legible in the list at 1400 x 900 and 1024 x 768);
// then refresh the local gender database from the application database and pick a dataset file.
// The save dialog is the page's own (--serve): the test types a path under a temporary folder
// and reads the file the back end wrote.
// Run: node tests/e2e/letters.spec.mjs (see harness.mjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { pressWhileBusy } from './focus.mjs';
import { OUT_DIR, launchBrowser } from './harness.mjs';
import { contrastOf } from './contrast.mjs';
import { assertScreenFits } from './layout.mjs';
import { appSql, eventually, identity, openSettingsTab, openView, screenshotThemes, skip, startSession } from './app_session.mjs';
import { completion, startChatCompletions } from '../support/chat_completions/server.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { unzipSync, strFromU8 } = require('fflate');

const LETTER = '# Dear {{first_name}},\n\nThis is **important** for {{county}}.\n';

describe('AI letters', { timeout: 300_000 }, () => {
  const writer = identity('letters', { givenName: 'Lena', familyName: 'Letters', roles: ['admin'] });
  let session;
  let browser;
  let app;
  let fake;
  let folder;
  before(async () => {
    if (skip) return;
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-letters-'));
    fake = await startChatCompletions(completion(LETTER, 77));
    session = await startSession();
    const settings = { AI_API_URL: fake.url, AI_API_KEY: 'kv-e2e-key-0123456789', AI_MODEL: 'e2e-model' };
    const saved = {};
    for (const [k, v] of Object.entries(settings)) {
      saved[k] = process.env[k];
      process.env[k] = v;
    }
    try {
      app = await session.startApp();
    } finally {
      for (const [k, v] of Object.entries(saved)) {
        if (v === undefined) delete process.env[k];
        else process.env[k] = v;
      }
    }
    browser = await launchBrowser();
  });
  after(async () => {
    await app?.stop();
    await browser?.close();
    await session?.close();
    await fake?.close();
    if (folder) fs.rmSync(folder, { recursive: true, force: true });
  });

  test('generate, copy, save as DOCX, history, and the gender cache', { skip, timeout: 280_000 }, async () => {
    const page = await browser.context.newPage();
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(app.url).origin });
    const alerts = [];
    page.on('dialog', (dialog) => {
      alerts.push(dialog.message());
      dialog.accept().catch(() => {});
    });

    await page.goto(app.url);
    await session.signIn(page, await session.addAccount(writer));
    await openView(page, 'AI Letters');
    await page.getByText('AI Letter Generator').waitFor();
    await page.getByText('No generation history yet').waitFor();
    assert.equal(await page.getByTestId('placeholder-list').getByRole('button').count(), 16);

    // Generate with the default "DUI Defense" template.
    // Pressed with Enter, Generate Letter keeps the focus while the letter is written.
    await pressWhileBusy(page, page.getByRole('button', { name: 'Generate Letter' }), 'ai_generate_letter');
    await page.getByTestId('letter-text').waitFor();
    assert.equal(await page.getByTestId('letter-text').textContent(), LETTER);
    assert.equal(fake.requests.length, 1);
    const sent = JSON.parse(fake.requests[0].body);
    assert.deepEqual(Object.keys(sent), ['model', 'messages', 'max_tokens', 'temperature']);
    assert.equal(sent.model, 'e2e-model');
    assert.ok(sent.messages[1].content.startsWith('You are a professional writer at a law firm creating a mailer template for individuals recently charged with DUI.'));
    assert.equal(fake.requests[0].headers.authorization, 'Bearer kv-e2e-key-0123456789');

    // Copy.
    await page.getByRole('button', { name: 'Copy', exact: true }).click();
    await page.getByRole('button', { name: 'Copied!' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), LETTER);

    // Save as a Word document and read it back.
    await page.getByRole('button', { name: 'Download' }).click();
    const dialog = page.getByTestId('file-dialog');
    assert.match(await dialog.getByLabel('Path').inputValue(), /\/kv-e2e-home-[^/]+\/letter-template-\d{4}-\d{2}-\d{2}\.docx$/);
    const target = path.join(folder, 'letter.docx');
    await dialog.getByLabel('Path').fill(target);
    await dialog.getByRole('button', { name: 'Save' }).click();
    assert.ok(await eventually(() => alerts.includes(`Document saved to: ${target}`)), alerts.join('; '));
    const written = fs.readFileSync(target);
    assert.equal(written.subarray(0, 2).toString('latin1'), 'PK');
    const xml = strFromU8(unzipSync(new Uint8Array(written))['word/document.xml']);
    const paragraphs = xml.match(/<w:p>.*?<\/w:p>|<w:p\/>/g) ?? [];
    assert.equal(paragraphs.length, 4);
    assert.match(paragraphs[0], /<w:spacing w:after="100" w:before="200"\/>/);
    assert.match(paragraphs[0], /<w:b\/><w:bCs\/><w:sz w:val="26"\/><w:szCs w:val="26"\/><\/w:rPr><w:t xml:space="preserve">Dear \{\{first_name\}\},<\/w:t>/);
    assert.match(paragraphs[2], /<w:t xml:space="preserve">This is <\/w:t>.*<w:b\/><w:bCs\/><\/w:rPr><w:t xml:space="preserve">important<\/w:t>/);
    assert.match(xml, /<w:pgSz w:w="11906" w:h="16838"/);

    // The history lists the attempt; a refusal of the service shows as text.
    await page.getByTestId('generation-history').getByText('DUI Letter').waitFor();
    fake.script({ status: 500, body: 'upstream <b>down</b>', contentType: 'text/html' });
    await page.getByRole('button', { name: 'Generate Letter' }).click();
    await page.getByText('Failed to generate letter. Please try again.').waitFor();
    assert.equal(await page.getByTestId('letter-text').textContent(), LETTER);
    // A failure does not reload the history; the next success does.
    await page.getByRole('button', { name: 'Generate Letter' }).click();
    const history = page.getByTestId('generation-history');
    await eventually(async () => (await history.getByText('DUI Letter').count()) === 3);
    await history.getByText('API error: Status 500 Internal Server Error: upstream <b>down</b>').waitFor();
    assert.equal(await history.locator('b').count(), 0);
    assert.equal(await history.getByText('Failed', { exact: true }).count(), 1);
    assert.equal(await history.getByText('Completed', { exact: true }).count(), 2);
    // The back end sends RFC 3339 times; the list shows them as local date and time.
    const times = await page.evaluate(async () => {
      const r = await fetch('/ipc/ai_get_history', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ tenantId: '', limit: 10 }),
      });
      return (await r.json()).map((g) => g.created_at);
    });
    assert.equal(times.length, 3);
    for (const t of times) assert.match(t, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?\+00:00$/);
    const shown = await history.locator('button > div.text-xs.text-muted-foreground').allInnerTexts();
    assert.equal(shown.length, 3);
    for (const t of shown) assert.match(t, /^\d{1,2}\/\d{1,2}\/\d{4}, \d{1,2}:\d{2}:\d{2}\s[AP]M$/);

    // The longest refusal the back end keeps (its excerpt of a long body of one word) is read
    // whole in the list: wrapped inside it, not cut.
    fake.script({ status: 500, body: 'x'.repeat(6000), contentType: 'text/plain' });
    await page.getByRole('button', { name: 'Generate Letter' }).click();
    await page.getByText('Failed to generate letter. Please try again.').waitFor();
    await page.getByRole('button', { name: 'Generate Letter' }).click();
    await eventually(async () => (await history.getByText('DUI Letter').count()) === 5);
    const reasons = await page.evaluate(async () => {
      const r = await fetch('/ipc/ai_get_history', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ tenantId: '', limit: 10 }),
      });
      return (await r.json()).map((g) => g.error_message).filter(Boolean);
    });
    const longest = reasons.reduce((a, b) => (b.length > a.length ? b : a));
    assert.ok(longest.length > 4000, `the longest reason has ${longest.length} characters`);
    const reason = history.getByText(longest, { exact: true });
    const seen = await reason.evaluate((el) => ({ overflow: el.scrollWidth - el.clientWidth, ellipsis: getComputedStyle(el).textOverflow === 'ellipsis' }));
    assert.deepEqual(seen, { overflow: 0, ellipsis: false }, 'the reason is shown whole');
    // Its text reads at 4.5:1 or more in both schemes.
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, scheme === 'dark');
      const ratio = await reason.evaluate(contrastOf, 'text');
      assert.ok(ratio >= 4.5, `the reason reads at ${ratio.toFixed(2)}:1 in the ${scheme} scheme`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
    for (const label of await history.getByText('DUI Letter', { exact: true }).all()) assert.equal(await label.getAttribute('title'), 'DUI Letter');
    await assertScreenFits(page.getByRole('main'), 'AI Letters with the longest refusal in Recent Generations');
    await reason.scrollIntoViewIfNeeded();
    for (const file of await screenshotThemes(page, OUT_DIR, 'e2e-letters-long-refusal')) console.log(`# screenshot ${file}`);

    // The gender card: an empty local database, then a refresh from the application database.
    appSql("INSERT INTO countries (code) VALUES ('US') ON CONFLICT (code) DO NOTHING");
    appSql(
      "INSERT INTO gender_mappings (name, gender, country_id) SELECT n, g, id FROM countries, " +
        "(VALUES ('E2EANNA', 'F'), ('E2EBOB', 'M')) v(n, g) WHERE code = 'US' ON CONFLICT DO NOTHING",
    );
    const total = Number(appSql('SELECT count(*) FROM gender_mappings'));
    await openSettingsTab(page, 'General');
    const card = page.getByTestId('gender-prediction');
    await card.getByText('Not initialized').waitFor();
    await card.getByRole('button', { name: 'Initial Import' }).click();
    await card.getByText(`Successfully synced ${total.toLocaleString('en-US')} name mappings!`).waitFor();
    await card.getByText(`${total.toLocaleString('en-US')} records cached`).waitFor();
    await card.getByText('Developer Tools').waitFor();

    // "Select File" asks for the dataset through the open dialog.
    const dataset = path.join(folder, 'names.csv');
    fs.writeFileSync(dataset, 'name,gender\n');
    await card.getByRole('button', { name: 'Select File' }).click();
    const picker = page.getByTestId('file-dialog');
    await picker.getByRole('heading', { name: 'Open File' }).waitFor();
    await picker.getByLabel('Path').fill(dataset);
    await picker.getByRole('button', { name: 'Open' }).click();
    await picker.waitFor({ state: 'hidden' });
    // The dialog hides on its answer; the card takes the chosen path once the open call returns.
    const chosen = card.getByLabel('Dataset CSV File');
    for (const until = Date.now() + 30_000; (await chosen.inputValue()) !== dataset && Date.now() < until; )
      await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(await chosen.inputValue(), dataset);
  });
});
