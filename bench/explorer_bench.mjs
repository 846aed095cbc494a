// Lead Explorer latency in headless Chromium: the time from choosing a filter option to the
// new page of leads rendered, on a one-million-lead catalogue, each change a filter the page
// has not asked before (a miss of the page's query cache). Prints one JSON line with the
// median and the spread; the goal is a median under 300 ms.
//
//   KV_BINARY            the executable (default build/kestrelvane-browser)
//   KV_BENCH_LEADS_URL   a read-only URL of a seeded catalogue; without it the catalogue is
//                        generated (scripts/seed-catalogue.sh, KV_BENCH_LEADS leads, default
//                        1000000) into a temporary cluster
//   KV_BENCH_RUNS        measured changes (default 15, at most 28)
// The cluster, the catalogue and the signed-in page come from signed_in_bench.mjs.
import { median, runSignedInBench } from './signed_in_bench.mjs';

const runs = Math.min(28, Math.max(1, Number(process.env.KV_BENCH_RUNS || 15)));

await runSignedInBench('explorer bench', 1000000, async ({ page, leads, journeys }) => {
  await journeys.explorerAllTime(page);
  await page.getByTestId('lead-row').first().waitFor({ timeout: 60_000 });

  const counties = page
    .getByTestId('filter-sidebar')
    .locator('div.space-y-2')
    .filter({ has: page.locator(':scope > label', { hasText: /^Counties/ }) })
    .getByRole('combobox');
  await counties.click();
  await page.getByRole('option').first().waitFor({ timeout: 60_000 });
  const names = await page.getByRole('option').allInnerTexts();
  await page.keyboard.press('Escape');
  if (names.length < runs + 2) throw new Error(`only ${names.length} counties to choose from`);

  // Each change adds one county, so every request is new; the clock runs from the pointer
  // press on the option to the first frame that shows the new page.
  const times = [];
  const backend = [];
  const options = [];
  for (let i = 0; i < runs + 2; i++) {
    await counties.click();
    const before = await page.evaluate(() => {
      window.__kvStart = null;
      document.addEventListener('pointerdown', () => (window.__kvStart ??= performance.now()), { capture: true, once: true });
      return /([\d,]+) leads found/.exec(document.body.innerText)?.[1] ?? '';
    });
    await page.getByRole('option', { name: names[i], exact: true }).click();
    const handle = await page.waitForFunction(
      (previous) => {
        const total = /([\d,]+) leads found/.exec(document.body.innerText)?.[1];
        const settled =
          window.__kvStart !== null &&
          total !== undefined && total !== previous && total !== '0' &&
          !document.querySelector('[data-testid="lead-row-skeleton"]') &&
          document.querySelector('[data-testid="lead-row"]');
        return settled ? performance.now() - window.__kvStart : false;
      },
      before,
      { polling: 'raf', timeout: 30_000 },
    );
    const ms = await handle.jsonValue();
    await page.keyboard.press('Escape');
    // The same page asked of the back end alone, for the share of the time spent there.
    const direct = await page.evaluate(async () => {
      const filter = { ...JSON.parse(localStorage.getItem('kestrelvane-filter')), exclude_lead_ids: [] };
      const timed = async (command, args) => {
        const start = performance.now();
        const response = await fetch(`/ipc/${command}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
        });
        await response.text();
        return response.ok ? performance.now() - start : null;
      };
      return { page: await timed('get_leads', { filter, limit: 25, offset: 0 }), options: await timed('get_contextual_filter_options', { filter }) };
    });
    if (i >= 2) {
      times.push(ms); // the first two warm the page and the connections
      if (direct.page !== null) backend.push(direct.page);
      if (direct.options !== null) options.push(direct.options);
    }
  }
  const sorted = [...times].sort((a, b) => a - b);
  const result = {
    bench: 'explorer_filter_to_page',
    leads,
    runs: times.length,
    median_ms: Math.round(median(times)),
    min_ms: Math.round(sorted[0]),
    p90_ms: Math.round(sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * 0.9) - 1)]),
    max_ms: Math.round(sorted[sorted.length - 1]),
    // Repeats of the page's own request and of the option lists it asks beside it (warm).
    backend_page_median_ms: backend.length ? Math.round(median(backend)) : null,
    backend_options_median_ms: options.length ? Math.round(median(options)) : null,
    goal_ms: 300,
  };
  console.log(JSON.stringify(result));
  if (result.median_ms >= result.goal_ms) console.error(`explorer bench: median ${result.median_ms} ms is over the goal`);
});
