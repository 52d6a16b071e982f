// Drives the renderer's setup page in headless Chromium: it loads the settings and the
// devices, Save stays disabled until something changes, a bad field shows its error under
// the field, the status card shows "Playing" and a title made of markup as plain text, the
// EQ card imports a REW filter file from the renderer PC, draws the curve, warns above
// +6 dB and exports the bands, and a changed latency saves and the page reloads after the
// engine restart. Screenshots are written to the given folder.
//   node setup_page_check.mjs <renderer URL> <track URI> <profile folder> <filter folder> <shots folder>
import { chromium } from 'playwright-core';
import { existsSync, readFileSync } from 'node:fs';

const [base, track, profile, filters, shots] = process.argv.slice(2);
const evilTitle = '<img src=x onerror=alert(1)>';

const xml = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
function soap(service, action, args) {
  const inner = Object.entries(args).map(([k, v]) => `<${k}>${v}</${k}>`).join('');
  const body = '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" ' +
    's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' +
    `<u:${action} xmlns:u="urn:schemas-upnp-org:service:${service}:1">${inner}</u:${action}>` +
    '</s:Body></s:Envelope>';
  return fetch(`${base}/renderer/${service}`, {
    method: 'POST',
    headers: { 'Content-Type': 'text/xml; charset="utf-8"', SOAPACTION: `"urn:schemas-upnp-org:service:${service}:1#${action}"` },
    body,
  });
}
const didl = '<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" xmlns:dc="http://purl.org/dc/elements/1.1/" ' +
  'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/"><item id="1" parentID="0" restricted="1">' +
  `<dc:title>${xml(evilTitle)}</dc:title><upnp:artist>Test Artist</upnp:artist><upnp:class>object.item.audioItem.musicTrack</upnp:class>` +
  `<res protocolInfo="http-get:*:audio/flac:*">${xml(track)}</res></item></DIDL-Lite>`;

const results = [];
function check(name, ok, detail = '') {
  results.push({ name, ok });
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? ': ' + detail : ''}`);
}

const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args,
  viewport: { width: 900, height: 1400 },
});
let dialogs = 0;
try {
  const page = context.pages()[0] || await context.newPage();
  page.on('dialog', async (d) => { dialogs++; await d.dismiss(); });
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  const shot = (name) => page.screenshot({ path: `${shots}/${name}.png`, fullPage: true });

  await page.goto(`${base}/renderer/setup`);
  await page.waitForFunction(() => document.getElementById('f-latencyMs').value !== '' &&
    [...document.getElementById('f-device').options].some((o) => o.value === 'Virtual USB DAC'), null, { timeout: 20000 });
  check('settings loaded', await page.inputValue('#f-latencyMs') === '80');
  check('devices listed, the saved DAC chosen', await page.inputValue('#f-device') === 'Virtual USB DAC',
    await page.textContent('#capLine'));
  check('Save disabled before a change', await page.isDisabled('#btnSave'));
  const logo = await page.$eval('img[src="/renderer/images/LogoOrvel.jpg"]', (img) => img.complete && img.naturalWidth);
  check('the logo beside the title is shipped', logo === 335, `${logo} pixels wide`);
  await shot('1-loaded');

  // The page's filter-text reader on the cases its formats bring.
  const parsed = await page.evaluate(() => {
    const rows = (t) => { const p = parseFilterText(t); return { problems: p.problems, L: p.lists.L.length, R: p.lists.R.length, both: p.lists.both }; };
    let many = '';
    for (let i = 1; i <= 21; i++) many += `Filter ${i}: ON PK Fc ${100 + i} Hz Gain -1 dB Q 1\n`;
    return {
      sixDb: rows('Filter 3: ON LS 6dB Fc 100 Hz Gain 3 dB').problems,
      noNumber: rows('Filter: ON PK Fc 63 Hz Gain -5.0 dB Q 4.00').both,
      shelf: rows('Filter 2: ON LSC Fc 105 Hz Gain 3 dB').both,
      none: rows('Filter 1: ON PK Fc 63 Hz Gain -5 dB Q 4\r\nFilter 2: ON None\r\nFilter 3: OFF HS Fc 8000 Hz Gain -2 dB Q 0.7\r\n').both,
      many: rows(many).problems,
      lowpass: rows('Filter 1: ON LP Fc 100 Hz').problems,
      tinyQ: rows('Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 0.05').problems,
      apo: rows('Preamp: -6 dB\nChannel: L\nFilter 1: ON PK Fc 100 Hz Gain -3 dB Q 1\nChannel: R\nFilter 2: ON PK Fc 200 Hz Gain -2 dB Q 1\nFilter 3: ON PK Fc 300 Hz Gain -1 dB Q 1'),
    };
  });
  check('6 dB shelf refused', JSON.stringify(parsed.sixDb) === '["filter 3: type LS 6 dB is not supported"]', JSON.stringify(parsed.sixDb));
  check('filter without a number', parsed.noNumber.length === 1 && parsed.noNumber[0].gain === '-5' && parsed.noNumber[0].q === '4');
  check('shelf without Q gets 0.707', parsed.shelf.length === 1 && parsed.shelf[0].q === '0.707' && parsed.shelf[0].type === 'lowshelf');
  check('empty slot skipped, off flag kept', parsed.none.length === 2 && parsed.none[1].on === false && parsed.none[1].type === 'highshelf');
  check('21 filters refused', parsed.many[0] === '21 filters for one channel - at most 20', JSON.stringify(parsed.many));
  check('low-pass refused by name', JSON.stringify(parsed.lowpass) === '["filter 1: type LP is not supported"]', JSON.stringify(parsed.lowpass));
  check('Q out of range refused', JSON.stringify(parsed.tinyQ) === '["filter 1: Q 0.05 (0.1 to 30)"]', JSON.stringify(parsed.tinyQ));
  check('Equalizer APO channels', parsed.apo.L === 1 && parsed.apo.R === 2 && parsed.apo.problems.length === 0, JSON.stringify(parsed.apo));

  // A field error appears under its field.
  await page.click('#advanced summary');
  await page.fill('#f-httpPort', '80');
  check('Save enabled after a change', await page.isEnabled('#btnSave'));
  await page.click('#btnSave');
  await page.waitForFunction(() => document.getElementById('err-httpPort').textContent !== '', null, { timeout: 10000 });
  check('field error under its field', await page.textContent('#err-httpPort') === 'must be between 1024 and 65535',
    await page.textContent('#err-httpPort'));
  check('bar says the settings are not valid', await page.textContent('#barMsg') === 'Some settings are not valid.');
  await shot('2-field-error');
  await page.click('#btnUndo');
  check('Undo puts the value back', await page.inputValue('#f-httpPort') === '18320');

  // The status card while playing, with a title made of markup.
  const set = await soap('AVTransport', 'SetAVTransportURI', { InstanceID: 0, CurrentURI: xml(track), CurrentURIMetaData: xml(didl) });
  check('SetAVTransportURI', set.status === 200, String(set.status));
  const play = await soap('AVTransport', 'Play', { InstanceID: 0, Speed: 1 });
  check('Play', play.status === 200, String(play.status));
  await page.waitForFunction(() => document.getElementById('stState').textContent === 'Playing', null, { timeout: 15000 })
    .catch(() => {});
  check('status card shows Playing', await page.textContent('#stState') === 'Playing', await page.textContent('#stState'));
  check('title shown as text', await page.textContent('#stTitle') === evilTitle, await page.textContent('#stTitle'));
  check('no element made from the title', await page.evaluate(() => document.querySelectorAll('#status img[src="x"], #stTitle *').length === 0));
  await page.waitForTimeout(300);
  check('no script ran from the title', dialogs === 0);
  await shot('3-playing');
  await soap('AVTransport', 'Stop', { InstanceID: 0 });
  await page.waitForFunction(() => document.getElementById('stState').textContent === 'Stopped', null, { timeout: 10000 }).catch(() => {});

  // EQ: import a REW filter file from the renderer PC's drives.
  await page.click('#eqImport');
  await page.waitForSelector('#chooserList button');
  check('chooser lists the drives', (await page.textContent('#chTitle')) === 'Choose a drive');
  await page.click(`#chooserList button:has-text("${filters}")`);
  await page.click('#chooserList button:has-text("REW exports")');
  await page.click('#chooserList button:has-text("rew.txt")');
  await page.waitForFunction(() => document.getElementById('eqMsg').textContent.startsWith('Imported'), null, { timeout: 10000 }).catch(() => {});
  const imported = await page.textContent('#eqMsg');
  check('REW file imported', imported === 'Imported 3 filters from rew.txt. Check them, switch the EQ on, and Save.', imported);
  check('three bands in the table', await page.evaluate(() => document.querySelectorAll('#eqRows tr').length) === 3);
  const curve = await page.evaluate(() => {
    const p = document.querySelector('#eqCurve path.eq-curve');
    return p ? p.getAttribute('d').split('L').length : 0;
  });
  check('curve drawn with 261 points', curve === 261, String(curve));
  const note = await page.textContent('#eqLevelNote');
  check('warning above +6 dB', note.startsWith('The bands together reach +') && note.endsWith('Save refuses this curve.'), note);
  await page.click('#eqOn');
  await shot('4-eq-imported');
  // The server refuses the same curve with its own message, under the bands.
  await page.click('#btnSave');
  await page.waitForFunction(() => document.getElementById('err-eqBands').textContent !== '', null, { timeout: 10000 }).catch(() => {});
  const refused = await page.textContent('#err-eqBands');
  check('save refused for the curve', refused.startsWith('both channels: the bands together reach +') &&
    refused.endsWith('the most allowed is +6 dB - lower or narrow the bands'), refused);

  // Export the bands into the folder the chooser remembers.
  await page.click('#eqExport');
  await page.waitForFunction(() => document.getElementById('chTitle').textContent === 'Choose a folder to save in', null, { timeout: 10000 });
  await page.click('#chSave');
  await page.waitForFunction(() => document.getElementById('eqMsg').textContent.startsWith('Exported'), null, { timeout: 10000 }).catch(() => {});
  const exported = await page.textContent('#eqMsg');
  const file = `${filters}/REW exports/Orvel-Dravik-EQ.txt`;
  check('bands exported', exported === `Exported 3 bands to ${filters}/REW exports/Orvel-Dravik-EQ.txt.`, exported);
  const written = existsSync(file) ? readFileSync(file, 'utf8') : '';
  check('export file holds the bands', written.includes('\r\nFilter 1: ON PK Fc 900 Hz Gain 6 dB Q 1\r\n') &&
    written.includes('Filter 3: ON LSC Fc 105 Hz Gain 3 dB Q 0.71\r\n') && written.startsWith('Filter Settings file\r\n\r\nOrvel Dravik Network Renderer '),
    JSON.stringify(written));
  await page.click('#btnUndo');

  // A changed latency saves, the engine restarts and the page reloads.
  await page.fill('#f-latencyMs', '120');
  const reloaded = page.waitForEvent('load', { timeout: 30000 });
  await page.click('#btnSave');
  await page.waitForFunction(() => document.getElementById('ovMsg').textContent.startsWith('Saved'), null, { timeout: 30000 }).catch(() => {});
  check('restart wait shown', await page.textContent('#ovMsg') === 'Saved. Audio engine restarted\u2026', await page.textContent('#ovMsg'));
  await shot('5-saving');
  await reloaded;
  await page.waitForFunction(() => document.getElementById('f-latencyMs').value !== '', null, { timeout: 20000 });
  check('page reloaded with the saved latency', await page.inputValue('#f-latencyMs') === '120');
  check('Save disabled again after the reload', await page.isDisabled('#btnSave'));
  await shot('6-reloaded');

  // A saved EQ that acts switches at once, without a save.
  await page.click('#eqAdd');
  await page.fill('#eqRows tr:nth-child(1) td:nth-child(5) input', '-3');
  const again = page.waitForEvent('load', { timeout: 30000 });
  await page.click('#btnSave');
  await again;
  await page.waitForFunction(() => document.querySelectorAll('#eqRows tr').length === 1, null, { timeout: 20000 });
  const onNote = await page.textContent('#eqOnNote');
  check('EQ note says it switches at once', onNote.startsWith('Switches at once, without a restart.'), onNote);
  await page.click('#eqOn');
  await page.waitForFunction(() => document.getElementById('eqMsg').textContent.startsWith('EQ '), null, { timeout: 15000 }).catch(() => {});
  check('EQ switched on at once', await page.textContent('#eqMsg') === 'EQ on.', await page.textContent('#eqMsg'));
  check('the switch is no unsaved change', await page.isDisabled('#btnSave'));
  await shot('7-eq-switched');

  // A new name restarts the whole renderer; the page polls the same port and reloads
  // from the new instance.
  await page.fill('#f-friendlyName', 'Den Renderer');
  const relaunched = page.waitForEvent('load', { timeout: 40000 });
  await page.click('#btnSave');
  await page.waitForFunction(() => document.getElementById('ovMsg').textContent.startsWith('Saved'), null, { timeout: 10000 }).catch(() => {});
  check('whole restart announced', await page.textContent('#ovMsg') === 'Saved. Restarting the renderer\u2026', await page.textContent('#ovMsg'));
  await relaunched;
  await page.waitForFunction(() => document.getElementById('hdrName').textContent === 'Den Renderer', null, { timeout: 20000 }).catch(() => {});
  check('the new instance answers with the new name', await page.textContent('#hdrName') === 'Den Renderer', await page.textContent('#hdrName'));
  check('the EQ stayed on across the restart', await page.isChecked('#eqOn'));
  await shot('8-relaunched');
} catch (e) {
  check('page check ran to its end', false, e.message);
} finally {
  await context.close();
}
process.exit(results.every((r) => r.ok) ? 0 : 1);
