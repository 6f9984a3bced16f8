// The gallery page: one self-contained HTML file. The finds are one JSON
// array in a data element after the script, and the first page's rows a
// short one before it, so the first cards show before 100,000 rows are
// parsed; the script renders one page of cards at a time,
// filters, sorts and searches in memory, and builds the restore command.
// Every text from a find reaches the page through textContent or an
// attribute set by the script, never as markup.
#include "cli/gallery.h"

// Raw string whose @-marks gallerycommand replaces in one pass. The script reads the JSON elements
// through textContent, so row() here must follow the column order gallerycommand writes: offset,
// length, type, category, thumbnail, restored, width, height, then the other fields. Each find's
// number is its index in that array, and a ticked card's number is appended to INFO.restore in
// ascending order: ticking #7 and then #2 gives "… 2 7". A thumbnail is fetched as thumbs/ plus
// the offset in upper-case hex plus .jpg, and a restored copy as Recovered_ plus that hex,
// matching the names gallerycommand writes and checks for.
const char* const GALLERY_PAGE = R"PAGE(<!DOCTYPE html>
<html lang="@LANG@" dir="@DIR@">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src 'self' file: data:; media-src 'self' file:; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<title>@TITLE@</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 0; background: #f4f4f2; color: #222; }
header { position: sticky; top: 0; background: #fff; border-bottom: 1px solid #ccc; padding: 8px 12px; z-index: 1; }
h1 { font-size: 18px; margin: 0 0 6px; }
.bar { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; margin: 4px 0; }
#strip { width: 100%; height: 22px; display: block; background: #ddd; border: 1px solid #bbb; }
.legend span { display: inline-block; margin-inline-end: 12px; }
.legend i { display: inline-block; width: 10px; height: 10px; margin-inline-end: 4px; }
#cards { display: grid; grid-template-columns: repeat(auto-fill, minmax(190px, 1fr)); gap: 10px; padding: 12px; }
.card { background: #fff; border: 1px solid #ccc; border-radius: 4px; padding: 6px; overflow: hidden; }
.card.sel { outline: 2px solid #2a6; }
.card .pic { height: 120px; display: flex; align-items: center; justify-content: center; background: #eee; margin: 4px 0; }
.card .pic img { max-width: 100%; max-height: 120px; }
.card .ph { color: #888; font-size: 28px; }
.card audio, .card video { width: 100%; max-height: 120px; }
.card .meta { font-size: 12px; color: #444; overflow-wrap: anywhere; }
.card .head { display: flex; gap: 6px; align-items: center; font-weight: bold; }
#command { width: 100%; font-family: monospace; box-sizing: border-box; }
#pager button { min-width: 2.5em; }
</style>
</head>
<body>
<header>
<h1 id="title"></h1>
<div class="bar"><span id="summary"></span></div>
<canvas id="strip" width="1000" height="22"></canvas>
<div class="bar legend" id="legend"></div>
<div class="bar">
<label><span id="l-category"></span> <select id="category"></select></label>
<label><span id="l-type"></span> <select id="type"></select></label>
<label><span id="l-sort"></span> <select id="sort"></select></label>
<label><span id="l-search"></span> <input id="search" type="search"></label>
<span id="count"></span>
</div>
<div class="bar"><button id="selpage"></button><button id="selnone"></button><button id="copy"></button></div>
<input id="command" dir="ltr" readonly>
<div class="bar" id="pager"></div>
</header>
<main id="cards"></main>
<pre id="selftest" hidden></pre>
<script type="application/json" id="text">@TEXT@</script>
<script type="application/json" id="info">@INFO@</script>
<script type="application/json" id="first">@FIRST@</script>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const T = JSON.parse($("text").textContent);
const INFO = JSON.parse($("info").textContent);
// Rows of [offset, length, type, category, thumbnail, restored, width,
// height, {other metadata}] become one object per find, numbered as list numbers them.
const row = (r, n) =>
  Object.assign({ n, o: r[0], l: r[1], t: r[2], c: r[3], th: r[4], r: r[5], width: r[6], height: r[7] }, r[8]);
// The first page's rows come before this script and are shown at once;
// all the rows follow it and are read when the page has been parsed.
let FINDS = JSON.parse($("first").textContent).map(row);
const CATS = ["music", "pictures", "videos", "documents", "zip"];
const COLOURS = ["#d9822b", "#2b7bd9", "#9b3fd1", "#2e9e4f", "#777"];
// The unreadable stretches: a band along the strip's foot, over the finds.
const UNREADABLE = "#111111", BAND = 8;
const PER_PAGE = 60;
const SELFTEST = location.hash === "#selftest";
const view = { list: FINDS, page: 0 };
const chosen = new Set();

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
function hex(n) { return n.toString(16).toUpperCase(); }
function size(n) {
  const u = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (n >= 1024 && i < u.length - 1) { n /= 1024; i++; }
  return (i ? n.toFixed(1) : n) + " " + u[i];
}
function length(ms) {
  const s = Math.round(ms / 1000);
  return ms < 10000 ? (ms / 1000).toFixed(2) + " s"
    : Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}
// The lines a card shows under its heading, also what the search looks in.
function lines(f) {
  const out = [];
  if (f.width) out.push(f.width + "\u00d7" + f.height);
  if (f.ms !== undefined) out.push(T.length + " " + length(f.ms));
  if (f.date) out.push(T.taken + " " + f.date);
  if (f.make || f.model) out.push([f.make, f.model].filter(Boolean).join(" "));
  if (f.title) out.push(f.title);
  if (f.artist) out.push(f.artist);
  if (f.album) out.push(f.album);
  if (f.author) out.push(f.author);
  if (f.pages) out.push(T.pages + " " + f.pages);
  return out;
}
function haystack(f) {
  if (f.hay === undefined) f.hay = [f.t, hex(f.o), ...lines(f)].join(" ").toLowerCase();
  return f.hay;
}

function card(f) {
  const c = el("div", undefined, "card" + (chosen.has(f.n) ? " sel" : ""));
  c.dataset.n = f.n;
  c.dataset.cat = CATS[f.c];
  c.dataset.type = f.t;
  const head = el("label", undefined, "head");
  const box = el("input");
  box.type = "checkbox";
  box.checked = chosen.has(f.n);
  box.addEventListener("change", () => { toggle(f.n, box.checked); c.classList.toggle("sel", box.checked); });
  head.append(box, el("span", "#" + f.n + " \u00b7 " + f.t.toUpperCase()));
  c.append(head);
  const pic = el("div", undefined, "pic");
  const restored = "Recovered_" + hex(f.o) + "." + f.t;
  if (f.th === 1) {
    const img = el("img");
    img.alt = restored;
    img.loading = SELFTEST ? "eager" : "lazy";
    img.src = "thumbs/" + hex(f.o) + ".jpg";
    pic.append(img);
  } else if (f.r && (CATS[f.c] === "music" || CATS[f.c] === "videos")) {
    const m = el(CATS[f.c] === "music" ? "audio" : "video");
    m.controls = true;
    m.preload = "none";
    m.src = restored;
    pic.append(m);
  } else {
    const ph = el("span", f.th === -1 ? "\u26a0" : "\u25a1", "ph");
    ph.title = f.th === -1 ? T.nopicture : T.nothumb;
    pic.append(ph);
  }
  c.append(pic);
  const meta = el("div", undefined, "meta");
  const where = el("div");
  where.append(el("bdi", size(f.l)), " \u00b7 " + T.at + " ", el("bdi", "0x" + hex(f.o)));
  meta.append(where);
  for (const line of lines(f)) meta.append(el("div", line));
  if (f.r) meta.append(el("div", T.restored + ": " + restored));
  c.append(meta);
  return c;
}

function toggle(n, on) {
  if (on) chosen.add(n); else chosen.delete(n);
  command();
}
function command() {
  const nums = [...chosen].sort((a, b) => a - b);
  $("command").value = nums.length ? INFO.restore + " " + nums.join(" ") : "";
  $("command").placeholder = T.choose;
}

function apply() {
  const cat = $("category").value, type = $("type").value, q = $("search").value.trim().toLowerCase();
  const sort = $("sort").value;
  let list = FINDS.filter((f) => (cat === "" || CATS[f.c] === cat) && (type === "" || f.t === type) &&
    (q === "" || haystack(f).includes(q)));
  if (sort === "size") list.sort((a, b) => b.l - a.l || a.o - b.o);
  else if (sort === "date") list.sort((a, b) => (b.date ? 1 : 0) - (a.date ? 1 : 0) ||
    (a.date || "").localeCompare(b.date || "") || a.o - b.o);
  view.list = list;
  view.page = 0;
  render();
}

function render() {
  const pages = Math.max(1, Math.ceil(view.list.length / PER_PAGE));
  if (view.page >= pages) view.page = pages - 1;
  const from = view.page * PER_PAGE;
  const cards = $("cards");
  cards.replaceChildren(...view.list.slice(from, from + PER_PAGE).map(card));
  $("count").textContent = T.shown.replace("{n}", view.list.length).replace("{all}", FINDS.length);
  const pager = $("pager");
  pager.replaceChildren();
  const go = (p, label) => {
    const b = el("button", label);
    b.disabled = p < 0 || p >= pages || p === view.page;
    b.addEventListener("click", () => { view.page = p; render(); window.scrollTo(0, 0); });
    pager.append(b);
  };
  go(view.page - 1, T.previous);
  pager.append(el("span", T.page.replace("{p}", view.page + 1).replace("{all}", pages)));
  go(view.page + 1, T.next);
}

// The columns [x0, x1) of the strip that the source's bytes [o, o + l) fall
// in: at least one, however short.
function columns(o, l, w) {
  const x0 = Math.min(w - 1, Math.floor(o / INFO.size * w));
  return [x0, Math.max(x0 + 1, Math.min(w, Math.ceil((o + l) / INFO.size * w)))];
}

// Where the finds lie on the source, one mark per find coloured by
// category, and the unreadable stretches the scan passed over.
function strip() {
  const canvas = $("strip"), g = canvas.getContext("2d"), w = canvas.width, h = canvas.height;
  g.fillStyle = "#e8e8e8";
  g.fillRect(0, 0, w, h);
  if (!(INFO.size > 0)) return;
  // Each column of the strip takes the colour of the last category seen in
  // it: with 100,000 finds, one rectangle per column instead of per find.
  const column = new Int8Array(w).fill(-1);
  for (const f of FINDS) {
    const [x0, x1] = columns(f.o, f.l, w);
    column.fill(f.c, x0, x1);
  }
  for (let x = 0; x < w; x++) {
    if (column[x] < 0) continue;
    g.fillStyle = COLOURS[column[x]];
    g.fillRect(x, 0, 1, h);
  }
  g.fillStyle = UNREADABLE;
  for (const [o, l] of INFO.stretches) {
    const [x0, x1] = columns(o, l, w);
    g.fillRect(x0, h - BAND, x1 - x0, BAND);
  }
}

function options(select, pairs) {
  select.replaceChildren(...pairs.map(([v, label]) => { const o = el("option", label); o.value = v; return o; }));
}

function setup() {
  document.title = T.title;
  // Paths, sizes and the command read left to right in a right-to-left page too.
  const source = el("bdi", INFO.source);
  source.dir = "ltr";
  $("title").replaceChildren(T.title + " \u2014 ", source);
  $("summary").textContent = T.summary.replace("{n}", FINDS.length).replace("{size}", size(INFO.size)) +
    " " + (INFO.errors > 0 ? T.unreadable.replace("{n}", INFO.errors) : T.allread) +
    (INFO.stretchnote ? " " + INFO.stretchnote : "");
  for (const id of ["category", "type", "sort", "search"]) $("l-" + id).textContent = T[id];
  const counts = CATS.map((c, i) => FINDS.filter((f) => f.c === i).length);
  options($("category"), [["", T.all], ...CATS.map((c, i) => [c, T[c] + " (" + counts[i] + ")"]).filter((p, i) => counts[i])]);
  const types = [...new Set(FINDS.map((f) => f.t))].sort();
  options($("type"), [["", T.all], ...types.map((t) => [t, t.toUpperCase()])]);
  options($("sort"), [["offset", T.byoffset], ["size", T.bysize], ["date", T.bydate]]);
  const key = (label, colour) => {
    const s = el("span", label);
    const dot = el("i");
    dot.style.background = colour;
    s.prepend(dot);
    return s;
  };
  $("legend").replaceChildren(...CATS.map((c, i) => key(T[c], COLOURS[i])),
    ...(INFO.stretches.length ? [key(T.stripunreadable, UNREADABLE)] : []));
  $("selpage").textContent = T.selpage;
  $("selnone").textContent = T.selnone;
  $("copy").textContent = T.copy;
  for (const id of ["category", "type", "sort"]) $(id).addEventListener("change", apply);
  $("search").addEventListener("input", apply);
  $("selpage").addEventListener("click", () => {
    const from = view.page * PER_PAGE;
    for (const f of view.list.slice(from, from + PER_PAGE)) chosen.add(f.n);
    command();
    render();
  });
  $("selnone").addEventListener("click", () => { chosen.clear(); command(); render(); });
  $("copy").addEventListener("click", () => {
    $("command").select();
    if (navigator.clipboard) navigator.clipboard.writeText($("command").value).catch(() => document.execCommand("copy"));
    else document.execCommand("copy");
  });
  command();
  strip();
  apply();
}

// Opened as gallery.html#selftest, the page checks itself through its own
// controls and writes what it found into #selftest for a test to read. The
// pictures are shown first, so that the page's load waits for their
// thumbnails; the checks run once it has loaded.
const set = (id, v) => { $(id).value = v; $(id).dispatchEvent(new Event(id === "search" ? "input" : "change")); };
function selftest() {
  const out = {};
  const shown = () => [...document.querySelectorAll("#cards .card")];
  const imgs = [...document.querySelectorAll("#cards img")];
  out.thumbnails = imgs.length;
  out.expectedThumbnails = FINDS.filter((f) => f.th === 1).length;
  out.undecoded = imgs.filter((img) => !(img.naturalWidth > 0)).map((img) => img.alt);
  out.categories = {};
  for (const c of CATS.filter((c, i) => FINDS.some((f) => f.c === i))) {
    set("category", c);
    const want = FINDS.filter((f) => CATS[f.c] === c).length;
    out.categories[c] = shown().every((e) => e.dataset.cat === c) && shown().length === Math.min(want, PER_PAGE);
  }
  set("category", "");
  out.types = {};
  for (const t of new Set(FINDS.map((f) => f.t))) {
    set("type", t);
    out.types[t] = shown().every((e) => e.dataset.type === t) &&
      shown().length === Math.min(FINDS.filter((f) => f.t === t).length, PER_PAGE);
  }
  set("type", "");
  set("search", INFO.probe || "");
  out.searchHits = shown().map((e) => Number(e.dataset.n));
  set("search", "");
  set("sort", "size");
  const sizes = shown().map((e) => FINDS[Number(e.dataset.n)].l);
  out.sortedBySize = sizes.every((s, i) => i === 0 || sizes[i - 1] >= s);
  set("sort", "offset");
  $("selnone").click();
  const boxes = [...document.querySelectorAll("#cards input[type=checkbox]")];
  for (const b of boxes.slice(0, 3).reverse()) b.click();
  out.command = $("command").value;
  out.chosen = boxes.slice(0, 3).map((b) => Number(b.closest(".card").dataset.n));
  out.scripts = document.scripts.length;
  out.cardText = shown().map((e) => e.textContent).join("\n");
  // The columns the strip's foot shows as unreadable, read back from its pixels.
  const canvas = $("strip"), foot = canvas.getContext("2d").getImageData(0, canvas.height - 1, canvas.width, 1).data;
  out.stripUnreadable = [];
  for (let x = 0; x < canvas.width; x++) {
    if (foot[4 * x] !== 0x11 || foot[4 * x + 1] !== 0x11 || foot[4 * x + 2] !== 0x11) continue;
    const last = out.stripUnreadable[out.stripUnreadable.length - 1];
    if (last && last[1] === x) last[1] = x + 1;
    else out.stripUnreadable.push([x, x + 1]);
  }
  out.summary = $("summary").textContent;
  out.legend = $("legend").textContent;
  $("selftest").textContent = JSON.stringify(out);
  $("selftest").hidden = false;
}

render();
document.body.dataset.firstpage = performance.now().toFixed(1);
document.addEventListener("DOMContentLoaded", () => {
  FINDS = JSON.parse($("data").textContent).map(row);
  setup();
  document.body.dataset.ready = performance.now().toFixed(1);
  if (SELFTEST) {
    set("category", "pictures");
    window.addEventListener("load", selftest);
  }
});
</script>
<script type="application/json" id="data">@DATA@</script>
</body>
</html>
)PAGE";
