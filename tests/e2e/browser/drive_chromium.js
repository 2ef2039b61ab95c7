// Drives Debian's chromium (headless, a profile of its own) with the unpacked extension:
//   node drive_chromium.js <extension dir> <user data dir> <base url> <browser download dir>
//                          <step>...
// Steps, each one argument with words parted by blanks: "click <page> <link id>" clicks a
// link on a page and waits until the extension has dealt with the download; "one <page>
// <link>" and "all <page>" call the context-menu handler through the extension's service
// worker, as the menu does. Prints one JSON line per step with what the browser saw (its
// downloads, the handler's answer).
"use strict";
const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");

// One step in the running browser; what the browser saw.
async function runStep(worker, page, base, text) {
  const [step, ...rest] = text.split(" ");
  const result = { step: text };

  if (step === "click") {
    const [pagePath, linkId] = rest;
    await page.goto(base + pagePath);
    // Every download the browser starts, and every one the extension erases, from here on.
    await worker.evaluate(() => {
      if (!globalThis.trace) {
        globalThis.trace = { created: [], erased: [] };
        chrome.downloads.onCreated.addListener((item) => globalThis.trace.created.push(item.id));
        chrome.downloads.onErased.addListener((id) => globalThis.trace.erased.push(id));
      }
      globalThis.trace.created = [];
      globalThis.trace.erased = [];
    });
    await page.click("#" + linkId);
    // Settled: the extension decided on each download the click started, and each is
    // erased or no longer running.
    result.downloads = await worker.evaluate(async () => {
      const trace = globalThis.trace;
      for (let round = 0; round < 600; ++round) {
        const items = await chrome.downloads.search({});
        const settled = trace.created.every(
          (id) => globalThis.kestrix.decided.includes(id) &&
            (trace.erased.includes(id) || items.some((i) => i.id === id && i.state !== "in_progress")));
        if (trace.created.length && settled) {
          return { created: trace.created.length, erased: trace.erased.length,
                   left: items.map((i) => ({ url: i.url, state: i.state, filename: i.filename })) };
        }
        await new Promise((r) => setTimeout(r, 100));
      }
      return { created: trace.created.length, erased: trace.erased.length, unsettled: true };
    });
  } else if (step === "one") {
    const [pagePath, link] = rest;
    await page.goto(base + pagePath);
    result.answer = await worker.evaluate(
      ({ linkUrl, pageUrl }) =>
        globalThis.kestrix.onMenuClicked(
          { menuItemId: globalThis.kestrix.MENU_ONE, linkUrl, pageUrl, linkText: "One link" }, null),
      { linkUrl: base + link, pageUrl: base + pagePath });
  } else if (step === "all") {
    const [pagePath] = rest;
    await page.goto(base + pagePath);
    result.answer = await worker.evaluate(async (pageUrl) => {
      const [tab] = await chrome.tabs.query({ url: pageUrl });
      return globalThis.kestrix.onMenuClicked({ menuItemId: globalThis.kestrix.MENU_ALL, pageUrl }, tab);
    }, base + pagePath);
  }
  // The entries get the program's names from the host once the extension has asked it.
  result.menuTitles = await worker.evaluate(async () => {
    const titles = globalThis.kestrix.menuTitles;
    const builtIn = "Download with Kestrix";
    for (let round = 0; round < 100 && titles[globalThis.kestrix.MENU_ONE] === builtIn; ++round) {
      await new Promise((r) => setTimeout(r, 100));
    }
    return titles;
  });
  return result;
}

async function main() {
  const [extensionDir, userDataDir, base, browserDownloads, ...steps] = process.argv.slice(2);
  // Where the browser would save: a folder of its own, so that a file there is the browser's.
  const prefs = path.join(userDataDir, "Default", "Preferences");
  fs.mkdirSync(path.dirname(prefs), { recursive: true });
  if (!fs.existsSync(prefs)) {
    fs.writeFileSync(prefs, JSON.stringify({
      download: { default_directory: browserDownloads, prompt_for_download: false, directory_upgrade: true },
      savefile: { default_directory: browserDownloads },
    }));
  }
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [`--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`],
  });
  try {
    let worker = context.serviceWorkers()[0];
    if (!worker) worker = await context.waitForEvent("serviceworker", { timeout: 30000 });
    const page = await context.newPage();
    // Playwright takes downloads over through the DevTools protocol, which hides them from
    // the extension; the browser's own handling is put back.
    const cdp = await context.newCDPSession(page);
    await cdp.send("Browser.setDownloadBehavior", { behavior: "default" });
    for (const text of steps) {
      console.log(JSON.stringify(await runStep(worker, page, base, text)));
    }
  } finally {
    await context.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
