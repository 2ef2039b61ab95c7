// Kestrix in the browser: two context-menu entries (the link or image under the mouse; all
// links of the page) and the capture of downloads of watched file types. Everything goes to
// the native host "org.kestrix.browser_host", which decides with the program's own settings
// ("Monitor IE", "File Type") and answers whether the program took the link.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;
const HOST = "org.kestrix.browser_host";
const MENU_ONE = "kestrix-one-link";
const MENU_ALL = "kestrix-all-links";
// The program's texts ("IEMenu" of its language file) replace these once the host has told
// them.
const menuTitles = {
  [MENU_ONE]: "Download with Kestrix",
  [MENU_ALL]: "Download all links with Kestrix",
};

function ask(message) {
  return api.runtime.sendNativeMessage(HOST, message);
}

// The Cookie header the browser would send for `url`.
async function cookieHeader(url) {
  try {
    const cookies = await api.cookies.getAll({ url });
    return cookies.map((c) => `${c.name}=${c.value}`).join("; ");
  } catch (e) {
    return "";
  }
}

function fetchable(url) {
  return /^(https?|ftp):\/\//i.test(url || "");
}

// ---- context menu -------------------------------------------------------------------------

function createMenus() {
  api.contextMenus.removeAll(() => {
    api.contextMenus.create({ id: MENU_ONE, title: menuTitles[MENU_ONE], contexts: ["link", "image"] });
    api.contextMenus.create({
      id: MENU_ALL,
      title: menuTitles[MENU_ALL],
      contexts: ["page", "frame", "selection", "link", "image"],
    });
  });
}

async function learnMenuTitles() {
  try {
    const hello = await ask({ type: "hello" });
    let changed = false;
    for (const [id, key] of [[MENU_ONE, "menuOneLink"], [MENU_ALL, "menuAllLinks"]]) {
      if (hello && typeof hello[key] === "string" && hello[key] && hello[key] !== menuTitles[id]) {
        menuTitles[id] = hello[key];
        changed = true;
      }
    }
    if (changed) {
      for (const id of [MENU_ONE, MENU_ALL]) api.contextMenus.update(id, { title: menuTitles[id] });
    }
  } catch (e) {
    // No host installed: the built-in titles stay.
  }
}

// Runs in the page: every link with its text, and image sources.
function harvestPageLinks() {
  const out = [];
  for (const a of document.querySelectorAll("a[href], area[href]")) {
    out.push([a.href, (a.innerText || a.textContent || a.title || "").replace(/\s+/g, " ").trim()]);
  }
  for (const img of document.images) {
    if (img.src) out.push([img.src, "Image"]);
  }
  return out;
}

// The two entries' handler; the menu calls it, and so can whoever tests the extension.
async function onMenuClicked(info, tab) {
  if (info.menuItemId === MENU_ONE) {
    const url = info.linkUrl || info.srcUrl || "";
    if (!url) return { ok: false };
    const text = info.linkText || (info.srcUrl && !info.linkUrl ? "Image" : info.selectionText || "");
    return ask({ type: "addUrl", url, info: text, docUrl: info.pageUrl || "" });
  }
  if (info.menuItemId === MENU_ALL) {
    const page = info.pageUrl || (tab && tab.url) || "";
    const items = [page];
    const seen = new Set();
    const frames = await api.scripting.executeScript({
      target: { tabId: tab.id, allFrames: true },
      func: harvestPageLinks,
    });
    for (const frame of frames) {
      for (const [href, text] of frame.result || []) {
        if (!fetchable(href) || seen.has(href)) continue;
        seen.add(href);
        items.push(href, text);
      }
    }
    return ask({ type: "addUrlList", items });
  }
  return { ok: false };
}

// ---- downloads ----------------------------------------------------------------------------

// Ids of the downloads whose fate is decided (dropped, or left to the browser), newest last.
const decided = [];
function noteDecided(id) {
  decided.push(id);
  if (decided.length > 100) decided.shift();
}

// Asks the host about a download; true when the program took it.
async function offerDownload(item) {
  const url = item.finalUrl || item.url;
  if (!fetchable(url) || item.byExtensionId === api.runtime.id) return false;
  try {
    const answer = await ask({
      type: "beforeDownload",
      url,
      referrer: item.referrer || "",
      cookie: await cookieHeader(url),
      userAgent: navigator.userAgent,
    });
    return !!(answer && answer.cancel);
  } catch (e) {
    return false;
  }
}

async function dropDownload(id) {
  try {
    await api.downloads.cancel(id);
  } catch (e) {
    // Finished already: its file goes below.
  }
  try {
    const [item] = await api.downloads.search({ id });
    if (item && item.state === "complete" && item.exists) await api.downloads.removeFile(id);
  } catch (e) {
    // Nothing on disk.
  }
  await api.downloads.erase({ id });
}

if (api.downloads.onDeterminingFilename) {
  // Chromium holds the download here until suggest() is called, so that even a small file
  // cannot complete before the host has answered. suggest() without a name leaves the name to
  // the browser and to other extensions.
  api.downloads.onDeterminingFilename.addListener((item, suggest) => {
    offerDownload(item)
      .then(async (taken) => {
        if (taken) await dropDownload(item.id);
      })
      .catch(() => {})
      .finally(() => {
        try {
          suggest();
        } catch (e) {
          // The download is gone already.
        }
        noteDecided(item.id);
      });
    return true;
  });
} else {
  // Firefox: no hold; a download the program took is cancelled, and removed when it managed
  // to finish first.
  api.downloads.onCreated.addListener(async (item) => {
    if (await offerDownload(item)) await dropDownload(item.id);
    noteDecided(item.id);
  });
}

api.contextMenus.onClicked.addListener((info, tab) => {
  onMenuClicked(info, tab).catch(() => {});
});
api.runtime.onInstalled.addListener(() => {
  createMenus();
  learnMenuTitles();
});
api.runtime.onStartup.addListener(() => {
  createMenus();
  learnMenuTitles();
});

globalThis.kestrix = { onMenuClicked, offerDownload, decided, menuTitles, MENU_ONE, MENU_ALL };
