// Opens the media server's untagged-albums page in headless Chromium against a fake
// MusicBrainz service (a node HTTP server on this namespace's loopback with ws/2 answers
// made here): the album whose folder name looks like markup is listed as text, looked up
// by name (its tracks carry no numbers, so there is no TOC), a release is chosen, its tags are checked and kept in the server only, and
// the badge turns to "Kept in server" while the page polls. Screenshots of each step are
// written next to the given path.
//   node server_untagged_check.mjs <server base URL> <data folder> <screenshot path> <fake port>
import http from 'node:http';
import { chromium } from 'playwright-core';

const [base, data, screenshot, fakePort] = process.argv.slice(2);
const hostile = '<img src=x onerror=alert(1)>';
const mbid = (n) => `${String(n).padStart(8, '0')}-0000-4000-8000-${String(n).padStart(12, '0')}`;

// Three tracks of one second each, on one medium.
function release(n, title, score = '') {
  let tracks = '';
  for (let i = 1; i <= 3; i += 1) {
    tracks += `<track id="t${i}"><position>${i}</position><title>Song ${i}</title><length>1000</length>` +
      `<recording id="r${i}"><title>Song ${i}</title><length>1000</length></recording></track>`;
  }
  return `<release id="${mbid(n)}"${score && ` score="${score}"`}><title>${title}</title><artist-credit><name-credit><artist id="a">` +
    `<name>The Band</name></artist></name-credit></artist-credit><date>1999</date><country>GB</country>` +
    `<medium-list count="1"><medium><position>1</position><track-list count="3">${tracks}</track-list></medium>` +
    `</medium-list></release>`;
}
const metadata = (inner) => '<?xml version="1.0" encoding="UTF-8"?>' +
  `<metadata xmlns="http://musicbrainz.org/ns/mmd-2.0#">${inner}</metadata>`;
const seen = [];
const fake = http.createServer((req, res) => {
  seen.push(req.url);
  res.setHeader('Content-Type', 'application/xml');
  if (req.url.startsWith('/ws/2/release/?query=')) {
    res.end(metadata(`<release-list count="2">${release(1, 'First Pressing', '100')}` +
      `${release(2, 'Second Pressing', '90')}</release-list>`));
  } else if (req.url.startsWith(`/ws/2/release/${mbid(1)}`)) {
    res.end(metadata(release(1, 'First Pressing')));
  } else {
    res.statusCode = 404;
    res.end('<error/>');
  }
});
await new Promise((ok) => fake.listen(Number(fakePort), '127.0.0.1', ok));

const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const context = await chromium.launchPersistentContext(`${data}/profile`, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args,
  viewport: { width: 1100, height: 1200 },
});
let failed = false;
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failed = true;
}
const shot = async (page, step) => page.screenshot({ path: screenshot.replace(/\.png$/, `-${step}.png`), fullPage: true });
const badge = (page) => page.textContent('.album .badge');
try {
  const page = context.pages()[0] || await context.newPage();
  let dialogs = 0;
  page.on('dialog', async (d) => { dialogs += 1; await d.dismiss(); });
  let polls = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/untagged')) polls += 1; });
  await page.goto(`${base}/untagged`);
  await page.waitForFunction(() => document.querySelectorAll('.album').length === 1, null, { timeout: 20000 });
  check((await page.textContent('.album .name')) === hostile, 'the folder name is shown as text');
  check(await page.$$eval('img[src="x"]', (els) => els.length) === 0, 'no image element made from a name');
  check((await badge(page)) === 'Not looked up', 'badge "Not looked up"');
  await shot(page, '1-listed');
  await page.click('.album .line');
  await page.click('text=Look up on MusicBrainz');
  await page.waitForFunction(() => document.querySelector('.album .badge').textContent === 'Choose a release',
    null, { timeout: 20000 });
  check(seen.some((u) => u.startsWith('/ws/2/release/?query=')), `search request: ${seen[0]}`);
  check(!seen.some((u) => u.startsWith('/ws/2/discid/')), 'no TOC request for unnumbered tracks');
  check(polls >= 3, `the page polled while the lookup ran (${polls} loads)`);
  await shot(page, '2-choose');
  await page.locator('.step', { hasText: 'First Pressing' }).locator('text=Show its tags').first().click();
  await page.waitForFunction(() => document.querySelector('.album .badge').textContent === 'Check the tags',
    null, { timeout: 20000 });
  const titles = await page.$$eval('.step table tr td:nth-child(2)', (els) => els.map((e) => e.textContent));
  check(JSON.stringify(titles) === JSON.stringify(['Song 1', 'Song 2', 'Song 3']), `planned titles ${JSON.stringify(titles)}`);
  await shot(page, '3-check');
  await page.click('text=Keep in server only');
  await page.waitForFunction(() => document.querySelector('.album .badge').textContent === 'Kept in server',
    null, { timeout: 20000 });
  check(true, 'badge "Kept in server"');
  check((await page.textContent('#bar')).includes('in use for browsing'), 'the reply shown in the bottom bar');
  check(dialogs === 0, 'no script from a name ran');
  await shot(page, '4-kept');
  await page.screenshot({ path: screenshot, fullPage: true });
} catch (e) {
  console.log(`FAIL ${e.message}`);
  failed = true;
} finally {
  await context.close();
  fake.close();
}
process.exit(failed ? 1 : 0);
