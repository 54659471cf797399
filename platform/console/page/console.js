// The console's own script: it reads the live stream (/console/events),
// keeps the views up to date and sends the actions.  Everything it shows
// comes from the device itself; nothing is loaded from elsewhere.
"use strict";

const RATE_SECONDS = 600;
const EVENTS_SHOWN = 200;
const COLOURS = ["#2563eb", "#dc6803", "#067647", "#b42318", "#7a5af8", "#0e9384", "#c11574", "#475467"];

const state = { source: null, topics: [], rates: {}, rateEnd: 0, dropped: 0 };

function $(id) { return document.getElementById(id); }

function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text === null || text === undefined || text === "" ? "-" : String(text);
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}

function items(obj) {
  return Object.entries(obj || {}).map(([k, v]) => k + "=" + v).join(" ");
}

// ---- actions -------------------------------------------------------------

// The console's own address, without any credentials the page's address
// may carry (fetch refuses those).
function own(path) {
  return location.origin + "/console/" + path;
}

async function act(path, fields) {
  const body = new URLSearchParams();
  for (const [k, v] of fields) body.append(k, v);
  const reply = await fetch(own(path), {
    method: "POST",
    headers: { "X-Wsd-Console": "1", "Content-Type": "application/x-www-form-urlencoded" },
    body: body,
    credentials: "same-origin",
  });
  let answer = {};
  try { answer = await reply.json(); } catch (e) { answer = { error: reply.statusText }; }
  if (!reply.ok) throw new Error(answer.error || reply.statusText);
  return answer;
}

function button(label, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = label;
  b.addEventListener("click", onClick);
  return b;
}

// ---- views -----------------------------------------------------------------

function showEvent(e) {
  const body = $("events").tBodies[0];
  const row = document.createElement("tr");
  row.dataset.topic = e.topic;
  cell(row, e.time.replace("T", " "));
  cell(row, e.topic);
  cell(row, e.operation);
  cell(row, items(e.source));
  cell(row, items(e.key));
  cell(row, items(e.data));
  body.insertBefore(row, body.firstChild);
  while (body.rows.length > EVENTS_SHOWN) body.deleteRow(body.rows.length - 1);
}

function showSubscriptions(list) {
  const body = $("subscriptions").tBodies[0];
  body.replaceChildren();
  for (const s of list) {
    const row = document.createElement("tr");
    row.dataset.id = s.id;
    cell(row, s.id);
    cell(row, s.kind);
    cell(row, s.consumer);
    cell(row, s.filter);
    cell(row, s.queue, "num");
    cell(row, s.delivered, "num");
    cell(row, s.dropped, "num");
    cell(row, s.failed, "num");
    cell(row, s.terminates);
    cell(row, s.account);
    cell(row, s.peer);
    const td = document.createElement("td");
    td.appendChild(button("End", async () => {
      try { await act("api/end", [["id", s.id]]); row.remove(); } catch (err) { alert(err.message); }
    }));
    row.appendChild(td);
    body.appendChild(row);
  }
}

function showBrokers(list) {
  const body = $("brokers").tBodies[0];
  body.replaceChildren();
  for (const b of list) {
    const row = document.createElement("tr");
    cell(row, b.address);
    cell(row, b.prefix);
    cell(row, b.status, "status-" + b.status);
    cell(row, b.published, "num");
    const td = document.createElement("td");
    td.appendChild(button("Delete", async () => {
      try { await act("api/delete-broker", [["address", b.address]]); row.remove(); } catch (err) { alert(err.message); }
    }));
    row.appendChild(td);
    body.appendChild(row);
  }
}

function showPairs(dl, pairs) {
  dl.replaceChildren();
  for (const [k, v] of pairs) {
    const dt = document.createElement("dt");
    dt.textContent = k;
    const dd = document.createElement("dd");
    dd.textContent = v === null || v === undefined ? "-" : String(v);
    dl.append(dt, dd);
  }
}

function showFront(f) {
  showPairs($("front"), [["connections", f.connections], ["console streams", f.streams]]);
  const body = $("refusals").tBodies[0];
  body.replaceChildren();
  for (const [reason, count] of Object.entries(f.refusals)) {
    const row = document.createElement("tr");
    cell(row, reason);
    cell(row, count, "num");
    body.appendChild(row);
  }
}

function showDiscovery(d) {
  showPairs($("discovery"), [["endpoint", d.endpoint], ["mode", d.mode], ["received", d.received],
    ["probes answered", d.probes_answered], ["resolves answered", d.resolves_answered],
    ["not matched", d.not_matched], ["malformed", d.malformed], ["oversized", d.oversized],
    ["over rate", d.over_rate]]);
}

function showTopics(list) {
  state.topics = list;
  const select = $("raise-topic");
  const chosen = select.value;
  select.replaceChildren();
  for (const t of list) {
    const option = document.createElement("option");
    option.value = option.textContent = t.topic;
    select.appendChild(option);
  }
  if (chosen) select.value = chosen;
  showRaiseItems();
}

function showRaiseItems() {
  const topic = state.topics.find(t => t.topic === $("raise-topic").value);
  const box = $("raise-items");
  box.replaceChildren();
  for (const item of topic ? topic.items : []) {
    const label = document.createElement("label");
    label.textContent = item.group + " " + item.name + " (" + item.type + ") ";
    const input = document.createElement("input");
    input.name = item.name;
    input.value = item.type === "boolean" ? "true" : item.type === "string" ? "" : "0";
    label.appendChild(input);
    box.appendChild(label);
  }
}

// ---- the plot ------------------------------------------------------------------

// Rates: per topic, RATE_SECONDS counts, oldest first, ending at state.rateEnd.
function takeRates(r, whole) {
  if (whole) {
    state.rates = {};
    for (const [topic, counts] of Object.entries(r.topics)) state.rates[topic] = counts.slice(-RATE_SECONDS);
  } else {
    const shift = state.rateEnd ? Math.max(0, r.end - state.rateEnd) : 1;
    for (const topic of Object.keys(state.rates)) {
      for (let i = 0; i < shift; i++) state.rates[topic].push(0);
    }
    for (const [topic, counts] of Object.entries(r.topics)) {
      if (!state.rates[topic]) state.rates[topic] = new Array(RATE_SECONDS).fill(0);
      const series = state.rates[topic];
      if (shift === 0) series[series.length - 1] = counts[counts.length - 1];
      else series[series.length - 1] = counts[counts.length - 1];
    }
    for (const topic of Object.keys(state.rates)) {
      const series = state.rates[topic];
      if (series.length > RATE_SECONDS) series.splice(0, series.length - RATE_SECONDS);
    }
  }
  state.rateEnd = r.end;
  drawPlot();
}

function drawPlot() {
  const svg = $("plot");
  const ns = "http://www.w3.org/2000/svg";
  const W = 900, H = 200, top = 10, bottom = 18, left = 30;
  svg.replaceChildren();
  const topics = Object.keys(state.rates).filter(t => state.rates[t].some(n => n > 0)).sort();
  let max = 1;
  for (const t of topics) for (const n of state.rates[t]) max = Math.max(max, n);
  const y = n => H - bottom - (H - top - bottom) * n / max;
  const x = i => left + (W - left) * i / (RATE_SECONDS - 1);
  for (const level of [0, max]) {
    const line = document.createElementNS(ns, "line");
    line.setAttribute("x1", left); line.setAttribute("x2", W);
    line.setAttribute("y1", y(level)); line.setAttribute("y2", y(level));
    line.setAttribute("class", "axis");
    svg.appendChild(line);
    const label = document.createElementNS(ns, "text");
    label.setAttribute("x", 2); label.setAttribute("y", y(level) + 3);
    label.textContent = String(level);
    svg.appendChild(label);
  }
  for (const [text, at, anchor] of [["-10 min", 0, "start"], ["-5 min", RATE_SECONDS / 2, "middle"],
                                     ["now", RATE_SECONDS - 1, "end"]]) {
    const label = document.createElementNS(ns, "text");
    label.setAttribute("x", x(at)); label.setAttribute("y", H - 4);
    label.setAttribute("text-anchor", anchor);
    label.textContent = text;
    svg.appendChild(label);
  }
  const legend = $("legend");
  legend.replaceChildren();
  topics.forEach((t, k) => {
    const series = state.rates[t];
    const offset = RATE_SECONDS - series.length;
    const points = series.map((n, i) => x(i + offset).toFixed(1) + "," + y(n).toFixed(1)).join(" ");
    const line = document.createElementNS(ns, "polyline");
    line.setAttribute("points", points);
    line.setAttribute("fill", "none");
    line.setAttribute("stroke", COLOURS[k % COLOURS.length]);
    line.setAttribute("stroke-width", "1.5");
    line.setAttribute("data-topic", t);
    svg.appendChild(line);
    const entry = document.createElement("span");
    const swatch = document.createElement("i");
    swatch.style.background = COLOURS[k % COLOURS.length];
    entry.append(swatch, document.createTextNode(t));
    legend.appendChild(entry);
  });
}

// ---- the stream ---------------------------------------------------------------------

function connect() {
  if (state.source) state.source.close();
  const filter = $("filter").value.trim();
  const url = own("events" + (filter ? "?filter=" + encodeURIComponent(filter) : ""));
  $("events").tBodies[0].replaceChildren();
  const source = new EventSource(url);
  state.source = source;
  let first = true;
  source.addEventListener("open", () => {
    $("live").textContent = "live";
    $("live").className = "badge on";
    $("filter-error").textContent = "";
  });
  source.addEventListener("error", () => {
    $("live").textContent = "reconnecting";
    $("live").className = "badge off";
  });
  const on = (name, fn) => source.addEventListener(name, m => fn(JSON.parse(m.data)));
  on("event", showEvent);
  on("subscriptions", showSubscriptions);
  on("brokers", showBrokers);
  on("front", showFront);
  on("discovery", showDiscovery);
  on("topics", showTopics);
  on("rates", r => { takeRates(r, first); first = false; });
  on("dropped", n => {
    state.dropped += n;
    $("dropped").textContent = state.dropped + " message(s) dropped: the page read too slowly";
  });
}

async function checkFilter(filter) {
  // A filter the device refuses answers 400 with its reason, before any stream.
  const reply = await fetch(own("events?check=1&filter=" + encodeURIComponent(filter)),
                            { credentials: "same-origin" });
  if (reply.ok) return null;
  try { return (await reply.json()).error; } catch (e) { return reply.statusText; }
}

document.addEventListener("DOMContentLoaded", () => {
  $("filter-form").addEventListener("submit", async ev => {
    ev.preventDefault();
    const filter = $("filter").value.trim();
    const refused = filter ? await checkFilter(filter) : null;
    if (refused) {
      $("filter-error").textContent = refused;
      return;
    }
    connect();
  });
  $("raise-topic").addEventListener("change", showRaiseItems);
  $("raise-form").addEventListener("submit", async ev => {
    ev.preventDefault();
    const fields = [["topic", $("raise-topic").value]];
    for (const input of $("raise-items").querySelectorAll("input")) fields.push(["item", input.name + "=" + input.value]);
    try {
      await act("api/raise", fields);
      $("raise-result").textContent = "raised";
    } catch (err) {
      $("raise-result").textContent = err.message;
    }
  });
  drawPlot();
  connect();
});
