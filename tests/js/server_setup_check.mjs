// Opens the media server's setup page in headless Chromium and checks what a user sees:
// the Library card filled from /api/status (three tracks of one album plus one track in a
// folder with an HTML-looking name), the problem of a missing folder, the Plugins card,
// the folder picker (drives, down to the music and up again, choosing, saving),
// and every name from the disk shown as text (no element made of it, no script run).
// A screenshot of the page is written to the given path.
//   node server_setup_check.mjs <server base URL> <data folder> <screenshot path>
import { chromium } from 'playwright-core';

const [base, data, screenshot] = process.argv.slice(2);
const hostile = '<img src=x onerror=alert(1)>';

const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const context = await chromium.launchPersistentContext(`${data}/profile`, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args,
  viewport: { width: 1100, height: 1500 },
});
let failed = false;
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failed = true;
}
try {
  const page = context.pages()[0] || await context.newPage();
  let dialogs = 0;
  page.on('dialog', async (d) => { dialogs += 1; await d.dismiss(); });
  // The first scan may still run when the page opens: the card polls until it is done.
  await page.goto(`${base}/setup`);
  await page.waitForFunction(() => {
    const s = document.getElementById('libStats');
    return s && s.firstChild && s.firstChild.querySelector('b').textContent === '4';
  }, null, { timeout: 20000 });
  const stats = await page.$$eval('#libStats .stat', (els) => els.map((e) => e.textContent));
  console.log(`library card: ${stats.join(', ')}`);
  check(stats[0] === '4tracks', 'four tracks');
  check(stats[1] === '3folders', 'three folders');
  const problems = await page.$$eval('#problems li', (els) => els.map((e) => e.textContent));
  console.log(`problems: ${JSON.stringify(problems)}`);
  check(problems.some((p) => p.includes(`Missing ${hostile}`)), 'the missing folder is named as text');
  check(await page.isVisible('#pluginsCard'), 'Plugins card shown');
  const plugins = await page.textContent('#pluginList');
  check(plugins.includes('No plug-ins installed.'), 'Plugins card filled from /api/plugins');
  const lastScan = await page.textContent('#lastScanLine');
  check(/^Last scan on \d{4}-\d\d-\d\d at \d\d:\d\d:\d\d/.test(lastScan), `last scan line: ${lastScan}`);
  check(await page.$$eval('img[src="x"]', (els) => els.length) === 0, 'no image element made from a name');
  await page.waitForTimeout(300);
  check(dialogs === 0, 'no script from a name ran');
  // The full rescan is asked on the page itself, then shows at once.
  await page.click('#fullRescanBtn');
  check(await page.isVisible('#fullAsk .ask'), 'full rescan asked on the page');
  await page.click('#fullAsk button.primary');
  await page.waitForFunction(() => !!document.getElementById('lastScanLine').textContent.match(/full rescan/),
    null, { timeout: 20000 });
  check(true, 'a full rescan ran and is shown');
  // Music folders come from /api/settings, as text.
  const folders = await page.$$eval('#folderList li .grow', (els) => els.map((e) => e.textContent));
  check(folders.includes(`${data}/Music`) && folders.includes(`${data}/Missing ${hostile}`),
    `music folders listed as text: ${JSON.stringify(folders)}`);

  // The folder picker: drives, then down to the music and up again.
  await page.click('#addFolderBtn');
  await page.waitForSelector('#picker[open] #pickList li');
  check((await page.textContent('#pickPath')) === 'This PC', 'the picker starts at the drive list');
  const pickAndWait = async (name, path) => {
    await page.locator('#pickList li', { hasText: name }).first().click();
    await page.waitForFunction((p) => document.getElementById('pickPath').textContent === p, path, { timeout: 5000 });
  };
  await page.locator('#pickList li span.grow', { hasText: /^\/ / }).first().click();
  await page.waitForFunction(() => document.getElementById('pickPath').textContent === '/', null, { timeout: 5000 });
  const parts = data.split('/').filter((x) => x);
  let at = '';
  for (const part of parts) {
    at += '/' + part;
    await pickAndWait(part, at);
  }
  await pickAndWait('Music', `${data}/Music`);
  const names = await page.$$eval('#pickList li', (els) => els.map((e) => e.textContent));
  check(JSON.stringify(names) === JSON.stringify([hostile, 'Album One']), `picker lists ${JSON.stringify(names)}`);
  await page.click('#pickUp');
  await page.waitForFunction((p) => document.getElementById('pickPath').textContent === p, data, { timeout: 5000 });
  check(true, 'Up goes back to the parent folder');
  await pickAndWait('Music', `${data}/Music`);
  await pickAndWait('Album One', `${data}/Music/Album One`);
  await page.click('#pickChoose');
  check(!(await page.isVisible('#picker')), 'the picker closes on choosing');
  check((await page.textContent('#barMsg')) === 'Unsaved changes', 'the form shows unsaved changes');
  // The missing folder would be refused (not found): it is removed first.
  await page.locator('#folderList li', { hasText: 'Missing' }).locator('button').click();
  await page.click('#saveBtn');
  await page.waitForFunction(() => document.getElementById('barMsg').textContent.startsWith('Saved'), null,
    { timeout: 5000 });
  check((await page.textContent('#barMsg')) === 'Saved - rescanning the library', 'saved and rescanning');
  check(await page.$$eval('img[src="x"]', (els) => els.length) === 0 && dialogs === 0, 'still no markup from names');
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log(`screenshot: ${screenshot}`);
} catch (e) {
  console.log(`FAIL ${e.message}`);
  failed = true;
} finally {
  await context.close();
}
process.exit(failed ? 1 : 0);
