// Opens the renderer's status event stream in headless Chromium, sends SetAVTransportURI
// and Play as a control point would, and checks that the page sees the transport state
// change within 1 s of Play. Play answers once the audio has started, which takes as long
// as the engine needs to buffer; the stream's part begins with that answer, so the second
// is counted from it.
//   node setup_events_check.mjs <renderer base URL> <track URI> <profile folder>
import { chromium } from 'playwright-core';

const [base, track, profile] = process.argv.slice(2);
const limitMs = 1000;

function soap(action, args) {
  const inner = Object.entries(args).map(([k, v]) => `<${k}>${v}</${k}>`).join('');
  const body = '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" ' +
    's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' +
    `<u:${action} xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">${inner}</u:${action}>` +
    '</s:Body></s:Envelope>';
  return fetch(`${base}/renderer/AVTransport`, {
    method: 'POST',
    headers: {
      'Content-Type': 'text/xml; charset="utf-8"',
      SOAPACTION: `"urn:schemas-upnp-org:service:AVTransport:1#${action}"`,
    },
    body,
  });
}

const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args,
});
let failed = false;
try {
  const page = context.pages()[0] || await context.newPage();
  await page.goto(`${base}/renderer/api/status`);  // the stream is opened from this origin
  await page.evaluate(() => {
    window.statusMessages = [];
    const source = new EventSource('/renderer/api/events');
    source.onmessage = (e) => window.statusMessages.push({ at: Date.now(), status: JSON.parse(e.data) });
  });
  await page.waitForFunction(() => window.statusMessages.length >= 1, null, { timeout: 5000 });
  const first = await page.evaluate(() => window.statusMessages[0].status.state);
  console.log(`first status: state ${first}`);

  const set = await soap('SetAVTransportURI', { InstanceID: 0, CurrentURI: track, CurrentURIMetaData: '' });
  if (set.status !== 200) throw new Error(`SetAVTransportURI answered ${set.status}`);
  await new Promise((r) => setTimeout(r, 300));
  const playAt = Date.now();
  const play = await soap('Play', { InstanceID: 0, Speed: 1 });
  const answeredAt = Date.now();
  if (play.status !== 200) throw new Error(`Play answered ${play.status}: ${await play.text()}`);
  console.log(`Play answered after ${answeredAt - playAt} ms`);

  const seen = await page.waitForFunction((since) => {
    const m = window.statusMessages.find((x) => x.at >= since && x.status.state === 'PLAYING');
    return m ? m.at : null;
  }, playAt, { timeout: 5000 }).then((h) => h.jsonValue()).catch(() => null);
  if (seen === null) {
    failed = true;
    const states = await page.evaluate(() => window.statusMessages.map((m) => m.status.state));
    console.log(`FAIL: no PLAYING status within 5 s of Play; states seen: ${states.join(', ')}`);
  } else {
    const took = seen - answeredAt;
    console.log(`the page saw PLAYING ${seen - playAt} ms after the Play request, ` +
      `${took} ms after its answer`);
    if (took > limitMs) {
      failed = true;
      console.log(`FAIL: more than ${limitMs} ms`);
    }
  }
} catch (e) {
  failed = true;
  console.log(`FAIL: ${e.message}`);
} finally {
  await context.close();
}
process.exit(failed ? 1 : 0);
