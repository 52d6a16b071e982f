// DNS rebinding in headless Chromium: a page of rebind.example (an attacker's site whose
// name now resolves to this PC: the browser maps it to 10.77.0.2) calls every kind of
// setup route of the real renderer and media server from its own origin: reading files,
// listing folders, writing a file, renaming, reading settings and the log. Each answers
// 403, nothing is written, and the same calls from the PC's own address are answered.
//   node rebind_check.mjs <data folder> <renderer port> <server port>
import fs from 'node:fs';
import { chromium } from 'playwright-core';

const [data, rendererPort, serverPort] = process.argv.slice(2);
const form = { 'Content-Type': 'text/plain; charset=utf-8', 'X-Setup': '1' };
const renderer = [
  ['GET', '/'], ['GET', '/renderer/setup'], ['GET', '/renderer/api/status'], ['GET', '/renderer/api/settings'],
  ['GET', '/renderer/api/log'], ['GET', '/renderer/api/update'],
  ['GET', '/renderer/api/eq/files?path=/root'], ['GET', '/renderer/api/eq/file?path=/etc/hostname'],
  ['POST', '/renderer/api/eq/file', `path=${encodeURIComponent(data)}&chan=&text=Filter%201`],
  ['POST', '/renderer/api/settings', 'friendlyName=pwned'], ['POST', '/renderer/api/log/clear', ''],
];
const server = [
  ['GET', '/'], ['GET', '/api/settings'], ['GET', '/api/status'], ['GET', '/api/log'], ['GET', '/api/untagged'],
  ['GET', '/api/folders?path=/root'], ['POST', '/api/settings', 'friendlyName=pwned'], ['POST', '/api/rescan', ''],
];

// Rebinding is real in older and other browsers; Chromium's own private-network checks
// are switched off so that the programs' guard is what is tried.
const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--host-resolver-rules=MAP rebind.example 10.77.0.2',
  '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,' +
  'PrivateNetworkAccessSendPreflights,PrivateNetworkAccessRespectPreflightResults'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const context = await chromium.launchPersistentContext(`${data}/profile`, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args,
});
let failed = false;
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failed = true;
}
// Every call from the page's own origin; the statuses, or "error: ..." for a failed fetch.
async function callAll(page, calls) {
  return page.evaluate(async ([list, headers]) => {
    const out = [];
    for (const [method, path, body] of list) {
      try {
        const r = await fetch(path, method === 'GET' ? { cache: 'no-store', headers: { 'X-Setup': '1' } }
          : { method, cache: 'no-store', headers, body });
        out.push(`${r.status} ${(await r.text()).slice(0, 60)}`);
      } catch (e) { out.push(`error: ${e}`); }
    }
    return out;
  }, [calls, form]);
}
try {
  const page = context.pages()[0] || await context.newPage();
  // The attacker's page comes from the attacker; every later request goes to the address
  // the name has by then: this PC.
  await page.route('**/attack.html', (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><p>hi' }));
  for (const [name, port, calls] of [['renderer', rendererPort, renderer], ['media server', serverPort, server]]) {
    await page.goto(`http://rebind.example:${port}/attack.html`);
    const got = await callAll(page, calls);
    calls.forEach(([method, path], i) => check(got[i].startsWith('403 {"ok":false'), `${name} ${method} ${path}: ${got[i]}`));
    await page.goto(`http://10.77.0.2:${port}/attack.html`);
    const reads = calls.filter(([method]) => method === 'GET');
    const own = await callAll(page, reads);
    own.forEach((status, i) => check(!status.startsWith('403') && !status.startsWith('error'),
      `${name} from its own address: GET ${reads[i][1]}: ${status.slice(0, 3)}`));
  }
  const written = fs.readdirSync(data).filter((f) => f.startsWith('Orvel-Dravik-EQ'));
  check(written.length === 0, `no filter file written (${written.join(', ')})`);
  for (const ini of ['Halvex/Halvex.ini', 'Biblorn/Biblorn.ini']) {
    check(!fs.readFileSync(`${data}/${ini}`, 'utf8').includes('pwned'), `${ini} unchanged`);
  }
} catch (e) {
  check(false, `${e}`);
} finally {
  await context.close();
}
process.exit(failed ? 1 : 0);
