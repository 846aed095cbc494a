// Analytics screen drawing time in headless Chromium: from the press on "Analytics" in the
// sidebar to the screen settled (every chart card in view drawn, then no DOM change and no long
// task for QUIET_MS), on its first opening after a page load (the bundle asked of the back end)
// and on later ones (the bundle cached), with the Dashboard's later openings beside it. Prints
// one JSON line with the medians and the longest main-thread task; the goals are 300 ms for the
// first opening and 150 ms for later ones.
//
//   KV_BINARY            the executable (default build/kestrelvane-browser)
//   KV_BENCH_LEADS_URL   a read-only URL of a seeded catalogue; without it the catalogue is
//                        generated (scripts/seed-catalogue.sh, KV_BENCH_LEADS leads, default
//                        5000) into a temporary cluster
//   KV_BENCH_RUNS        page loads (default 7, at most 30), each with one first and
//                        LATER_PER_LOAD later openings
// The cluster, the catalogue and the signed-in page come from signed_in_bench.mjs.
import { median, runSignedInBench } from './signed_in_bench.mjs';

const runs = Math.min(30, Math.max(1, Number(process.env.KV_BENCH_RUNS || 7)));
const LATER_PER_LOAD = 3;
const QUIET_MS = 300;

// Installed in the page before the press: the clock starts at the pointer press on the sidebar
// button, and the last DOM change and the end of the last long task are kept from then on.
function arm() {
  const probe = { start: null, lastChange: 0, lastTaskEnd: 0, longestTask: 0 };
  window.__kvProbe = probe;
  document.addEventListener('pointerdown', () => (probe.start ??= performance.now()), { capture: true, once: true });
  const mutations = new MutationObserver(() => {
    if (probe.start !== null) probe.lastChange = performance.now();
  });
  // The screens' area only: a clock or a notice elsewhere in the shell is not the screen's work.
  mutations.observe(document.querySelector('main') ?? document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  const tasks = new PerformanceObserver((list) => {
    for (const task of list.getEntries()) {
      if (probe.start === null || task.startTime + task.duration < probe.start) continue;
      probe.lastTaskEnd = Math.max(probe.lastTaskEnd, task.startTime + task.duration);
      probe.longestTask = Math.max(probe.longestTask, task.duration);
    }
  });
  tasks.observe({ type: 'longtask' });
  probe.stop = () => {
    mutations.disconnect();
    tasks.disconnect();
  };
}

// The time to settled once the screen's cards in view show their content, or false until then.
function settled([screenId, quietMs]) {
  const probe = window.__kvProbe;
  const screen = document.querySelector(`[data-testid="${screenId}"]`);
  if (probe.start === null || !screen) return false;
  if (screen.querySelector('[data-slot="skeleton"], .animate-pulse')) return false;
  if (screenId === 'screen-analytics') {
    const cards = [...screen.querySelectorAll('[data-testid^="chart-"]')];
    const inView = cards.filter((c) => c.getBoundingClientRect().top < window.innerHeight);
    if (cards.length === 0 || inView.some((c) => !c.querySelector('svg path'))) return false;
  }
  const last = Math.max(probe.lastChange, probe.lastTaskEnd, probe.start);
  if (performance.now() - last < quietMs) return false;
  probe.stop();
  return { ms: last - probe.start, longestTask: probe.longestTask };
}

await runSignedInBench('analytics screen bench', 5000, async ({ page, leads }) => {
  const sidebar = page.getByTestId('sidebar');
  // Opens a screen from the sidebar and waits until it has settled.
  const open = async (label, screenId) => {
    await page.evaluate(arm);
    await sidebar.getByRole('button', { name: label, exact: true }).click();
    const handle = await page.waitForFunction(settled, [screenId, QUIET_MS], { polling: 'raf', timeout: 30_000 });
    return handle.jsonValue();
  };

  const first = [];
  const later = [];
  const dashboard = [];
  let longestTask = 0;
  // The first load warms the connections and the back end's cached bundle and is not counted.
  for (let i = 0; i <= runs; i++) {
    await page.evaluate(() => {
      for (const key of Object.keys(localStorage)) if (key.startsWith('kestrelvane-analytics')) localStorage.removeItem(key);
    });
    await page.reload();
    await page.getByTestId('screen-dashboard').waitFor({ timeout: 60_000 });
    await page.waitForTimeout(500);
    const visits = [await open('Analytics', 'screen-analytics')];
    for (let j = 0; j < LATER_PER_LOAD; j++) {
      const back = await open('Dashboard', 'screen-dashboard');
      visits.push(await open('Analytics', 'screen-analytics'));
      if (i > 0) dashboard.push(back.ms);
    }
    if (i === 0) continue;
    first.push(visits[0].ms);
    for (const v of visits.slice(1)) later.push(v.ms);
    for (const v of visits) longestTask = Math.max(longestTask, v.longestTask);
  }

  // The default bundle asked of the back end alone (its cached answer), for the share of the
  // first opening spent there.
  const backend = await page.evaluate(async () => {
    const now = new Date();
    const day = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    const filters = {
      date_from: day(new Date(now.getFullYear(), now.getMonth() - 1, 1)),
      date_to: day(new Date(now.getFullYear(), now.getMonth(), 0)),
      counties: null,
      case_types: null,
      courts: null,
    };
    const times = [];
    for (let i = 0; i < 5; i++) {
      const start = performance.now();
      const response = await fetch('/ipc/analytics_get_dashboard_bundle', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ filters, forceRefresh: false }),
      });
      await response.text();
      if (response.ok) times.push(performance.now() - start);
    }
    return times;
  });

  const result = {
    bench: 'analytics_screen_settled',
    leads,
    loads: first.length,
    first_median_ms: Math.round(median(first)),
    first_max_ms: Math.round(Math.max(...first)),
    later_median_ms: Math.round(median(later)),
    later_max_ms: Math.round(Math.max(...later)),
    longest_task_ms: Math.round(longestTask),
    dashboard_later_median_ms: Math.round(median(dashboard)),
    backend_bundle_median_ms: backend.length ? Math.round(median(backend)) : null,
    quiet_ms: QUIET_MS,
    goal_first_ms: 300,
    goal_later_ms: 150,
  };
  console.log(JSON.stringify(result));
  if (result.first_median_ms >= result.goal_first_ms || result.later_median_ms >= result.goal_later_ms)
    console.error('analytics screen bench: a median is over its goal');
});
