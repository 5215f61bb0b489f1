// The interface as a person meets it in a browser, at a large and a small
// window: everything reachable without scrolling sideways, Escape and a press
// outside close what is open, notifications go by themselves, Ctrl+S saves.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { webSite } from './chromium.mjs';

const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const outputDir = process.env.QUILLMOR_TEST_OUTPUT ?? join(tmpdir(), 'quillmor-frontend-web');
const site = webSite(dist);

const SOURCES = ['Vector file', 'GeoTIFF', 'Photos', 'Web', 'Web service', 'ArcGIS REST', 'Cloud storage (S3)', 'MBTiles', 'PostgreSQL'];
const LONG_NAME = 'Survey of the harbour walls and breakwaters, second season, corrected';
const point = { type: 'FeatureCollection', features: [{ type: 'Feature', properties: {}, geometry: { type: 'Point', coordinates: [5, 50] } }] };

/** Where `element` lies outside the window or `box` ({left, right, ...}), or null when it is inside both. */
function outside(rect, box, what) {
  if (rect.width === 0 || rect.height === 0) return `${what} is not shown`;
  if (rect.left < box.left - 0.5 || rect.right > box.right + 0.5 || rect.top < box.top - 0.5 || rect.bottom > box.bottom + 0.5)
    return `${what} at ${JSON.stringify(rect)} is outside ${JSON.stringify(box)}`;
  return null;
}

/**
 * Why the open dialog's keyboard order is wrong, or null: a positive tabindex,
 * a control reached by Tab before one that stands above or left of it, or
 * (when `opened`) the focus not on its first field.
 */
function tabOrderProblems(opened) {
  const dialog = document.querySelector('dialog[open]');
  const controls = [...dialog.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')].filter(
    (e) => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0,
  );
  const name = (e) => `${e.tagName.toLowerCase()} "${(e.getAttribute('aria-label') ?? e.textContent ?? '').trim().slice(0, 30)}"`;
  const place = (e) => {
    const r = e.getBoundingClientRect();
    let [top, left] = [r.top, r.left];
    for (let p = e.parentElement; p; p = p.parentElement) [top, left] = [top + p.scrollTop, left + p.scrollLeft];
    return { top, left, bottom: top + r.height };
  };
  const problems = controls.filter((e) => e.tabIndex > 0).map((e) => `${name(e)} has tabindex ${e.tabIndex}`);
  for (let i = 1; i < controls.length; i++) {
    const [a, b] = [place(controls[i - 1]), place(controls[i])];
    const sameRow = b.top < a.bottom && a.top < b.bottom;
    if (sameRow ? b.left < a.left - 0.5 : b.top < a.top - 0.5) problems.push(`${name(controls[i])} comes after ${name(controls[i - 1])} but stands before it`);
  }
  const field = [...dialog.querySelectorAll('input:not([type=hidden]):not([disabled]), select:not([disabled]), textarea:not([disabled])')].find(
    (f) => f.getClientRects().length > 0,
  );
  if (opened && field && document.activeElement !== field) problems.push(`the focus is on ${name(document.activeElement)}, not on ${name(field)}`);
  return problems.length ? problems.join('; ') : null;
}

async function shot(page, name, size) {
  await mkdir(outputDir, { recursive: true });
  const path = join(outputDir, `web-${name}-${size.width}x${size.height}.png`);
  await page.screenshot({ path });
  console.log(`screenshot: ${path}`);
}

for (const size of [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
]) {
  test(`at ${size.width}x${size.height} every tab and button is on screen, Escape closes, notifications go, Ctrl+S saves`, async () => {
    const page = await site.context.newPage();
    await page.setViewportSize(size);
    await page.goto(`${site.server.origin}/index.html`);
    await page.locator('.map[data-map-state="ready"]').waitFor();
    const view = { left: 0, top: 0, right: size.width, bottom: size.height };

    // Toolbar: every button inside the window, nothing to scroll sideways.
    const toolbar = await page.locator('.toolbar .button').evaluateAll((buttons) =>
      buttons.map((b) => ({ name: b.textContent.trim(), rect: b.getBoundingClientRect().toJSON() })),
    );
    for (const { name, rect } of toolbar) assert.equal(outside(rect, view, `toolbar button ${name}`), null);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));

    // Add data: all nine tabs inside the dialog, each opens its source.
    await page.getByRole('button', { name: 'Add data' }).click();
    const dialog = page.locator('dialog.add-data');
    await dialog.waitFor();
    assert.equal(await page.evaluate(tabOrderProblems, true), null);
    for (const label of SOURCES) {
      // The dialog's height follows the chosen source, so it is measured each time.
      const box = await dialog.evaluate((d) => d.getBoundingClientRect().toJSON());
      assert.equal(outside(box, view, 'Add data'), null);
      const tab = dialog.getByRole('tab', { name: label, exact: true });
      assert.equal(outside(await tab.evaluate((t) => t.getBoundingClientRect().toJSON()), box, `tab ${label}`), null);
      await tab.click();
      await dialog.getByRole('tabpanel', { name: label }).waitFor();
      assert.equal(await tab.getAttribute('aria-selected'), 'true');
      assert.equal(await page.evaluate(tabOrderProblems, false), null, label);
    }
    assert.ok(await dialog.evaluate((d) => d.scrollWidth <= d.clientWidth), 'the dialog scrolls sideways');
    await shot(page, 'add-data', size);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    // Escape closes each panel and dialog; a press on the map closes a panel.
    const panels = [
      ['Servers', '[data-testid="servers-panel"]'],
      ['Processing', '[data-testid="processing-panel"]'],
      ['Notebooks', '[data-testid="notebook-panel"]'],
      ['Plugins', 'dialog.plugins-panel'],
      ['Settings', 'dialog.settings-dialog'],
    ];
    for (const [button, selector] of panels) {
      await page.locator('.toolbar').getByRole('button', { name: button, exact: true }).click();
      await page.locator(selector).waitFor();
      if (button === 'Servers') await shot(page, 'servers', size);
      // The notebooks need the desktop program: the panel says so instead of showing a blank page.
      if (button === 'Notebooks') await page.locator(selector).getByText('not available in the browser').waitFor();
      if (selector.startsWith('dialog')) {
        assert.equal(await page.evaluate(tabOrderProblems, true), null, button);
        // Tab goes on from the focused control to the next one in the dialog.
        const next = await page.evaluate(() => {
          const controls = [...document.querySelector('dialog[open]').querySelectorAll('button, input, select, textarea')].filter(
            (e) => !e.disabled && e.getClientRects().length > 0,
          );
          return controls[controls.indexOf(document.activeElement) + 1]?.outerHTML ?? null;
        });
        await page.keyboard.press('Tab');
        if (next) assert.equal(await page.evaluate(() => document.activeElement.outerHTML), next, button);
      }
      await page.keyboard.press('Escape');
      await page.locator(selector).waitFor({ state: 'detached' });
    }
    await page.locator('.toolbar').getByRole('button', { name: 'Servers', exact: true }).click();
    await page.locator('[data-testid="servers-panel"]').waitFor();
    await page.mouse.click(size.width / 2, size.height - 40);
    await page.locator('[data-testid="servers-panel"]').waitFor({ state: 'detached' });

    // One at a time: Servers does not stay open under Plugins or Settings.
    for (const [button, selector] of [
      ['Plugins', 'dialog.plugins-panel'],
      ['Settings', 'dialog.settings-dialog'],
    ]) {
      await page.locator('.toolbar').getByRole('button', { name: 'Servers', exact: true }).click();
      await page.locator('[data-testid="servers-panel"]').waitFor();
      await page.locator('.toolbar').getByRole('button', { name: button, exact: true }).click();
      await page.locator(selector).waitFor();
      assert.equal(await page.locator('[data-testid="servers-panel"]').count(), 0, button);
      await page.keyboard.press('Escape');
      await page.locator(selector).waitFor({ state: 'detached' });
    }

    // A file that cannot be read among two: the warning closes by itself.
    await page.getByRole('button', { name: 'Add data' }).click();
    await page.locator('dialog.add-data input[type="file"]').setInputFiles([
      { name: `${LONG_NAME}.geojson`, mimeType: 'application/geo+json', buffer: Buffer.from(JSON.stringify(point)) },
      { name: 'broken.geojson', mimeType: 'application/geo+json', buffer: Buffer.from('{"type": "Feat') },
    ]);
    const warning = page.locator('.toast', { hasText: 'broken.geojson' });
    await warning.waitFor();
    await warning.waitFor({ state: 'detached', timeout: 20_000 });

    // The map closes in on the added file's point; its long name is cut, whole in the tooltip.
    await page.waitForFunction(() => JSON.parse(document.querySelector('.map').dataset.mapView ?? '{}').zoom > 10);
    const name = page.locator('.layer-list .layer-name').first();
    assert.equal(await name.getAttribute('title'), LONG_NAME);
    assert.ok(await name.evaluate((e) => e.scrollWidth > e.clientWidth && getComputedStyle(e).textOverflow === 'ellipsis'));
    await shot(page, 'layers', size);

    // Ctrl+S saves the project (in a browser, as a download).
    const download = page.waitForEvent('download');
    await page.keyboard.press('Control+s');
    assert.equal((await download).suggestedFilename(), 'Untitled project.quillmor');
    await page.close();
  });
}
