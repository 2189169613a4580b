// bench-report's page: reads the report's data from the JSON block
// #report-data, draws the charts with the inlined Chart.js and builds the
// tables. Every text from the data goes in through textContent, never as
// markup. When done it marks <body> with data-rendered ("ok" or "error: ..."),
// data-charts and data-render-ms, which the browser test reads.
(function () {
  "use strict";
  var t0 = performance.now();
  var errors = window.reportErrors;
  var root = document.getElementById("report");
  var PALETTE = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"];
  function colour(i) { return i < PALETTE.length ? PALETTE[i] : "hsl(" + ((i * 137) % 360) + ",65%,45%)"; }
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function add(parent, tag, text, cls) { var e = el(tag, text, cls); parent.appendChild(e); return e; }
  function fmt(x) {
    if (x === null || x === undefined || typeof x !== "number" || !isFinite(x)) return "-";
    if (x === 0) return "0";
    var a = Math.abs(x), d = a >= 100 ? 1 : Math.min(15, Math.max(0, 2 - Math.floor(Math.log10(a))));
    var s = x.toFixed(d);
    if (s.indexOf(".") >= 0) s = s.replace(/0+$/, "").replace(/\.$/, "");
    return s;
  }
  function table(parent, header, rows, leftCols) {
    var t = add(parent, "table"), tr = add(t, "tr");
    header.forEach(function (h, i) { add(tr, "th", h, i < leftCols ? "t" : ""); });
    rows.forEach(function (r) {
      var row = add(t, "tr");
      r.forEach(function (c, i) {
        var cls = i < leftCols ? "t" : "";
        if (c && typeof c === "object") { add(row, "td", c.text, (cls + " " + (c.cls || "")).trim()); }
        else add(row, "td", c, cls);
      });
    });
    return t;
  }
  function f(p, k) { var v = p.f[k]; return typeof v === "number" ? v : null; }

  var data = JSON.parse(document.getElementById("report-data").textContent);
  var runs = data.runs, multi = runs.length > 1;
  runs.forEach(function (r, i) { r.colour = colour(i); });

  // Each run is judged by the SLO its result names.
  function sloOf(run) { return run.result && run.result.slo ? run.result.slo : null; }
  function sloText(s) { return "TTFT p99 \u2264 " + fmt(s.ttft_ms) + " ms, TPOT p99 \u2264 " + fmt(s.itl_ms) + " ms"; }
  function distinct(values) { return values.filter(function (v, i) { return values.indexOf(v) === i; }); }
  // The runs' limits on one figure, each once, for the lines on the latency charts.
  function limits(key) {
    return distinct(runs.map(function (r) { var s = sloOf(r); return s && typeof s[key] === "number" ? s[key] : null; })
                        .filter(function (v) { return v !== null; }));
  }
  var sloTexts = distinct(runs.filter(sloOf).map(function (r) { return sloText(sloOf(r)); }));

  // Header of each run.
  data.warnings.forEach(function (w) { add(root, "div", "Warning: " + w, "warn"); });
  runs.forEach(function (run) {
    var h = add(root, "h2");
    var sw = add(h, "span", "", "swatch"); sw.style.background = run.colour;
    h.appendChild(document.createTextNode(run.label));
    if (run.source !== run.label && run.source !== "-") add(root, "div", "file: " + run.source);
    var r = run.result;
    if (!r) { add(root, "div", "No result line: the run did not finish (" + run.points.length + " points read).", "bad"); return; }
    table(root, ["status", "profile", "objective", "suite", "bench_version"],
          [[r.status, r.profile || "-", r.objective || "-", r.suite || "-", r.bench_version]], 5);
    if (r.disqualified_reason) add(root, "div", "Disqualified: " + r.disqualified_reason, "bad");
    if (r.truncated) add(root, "div", "Ladder stopped early: " + r.truncated, "warn");
    if (run.not_comparable.length) {
      add(root, "div", "Not comparable (its repeats give no noise band): " + run.not_comparable.join("; "), "bad");
    }
    if (r.pruned) {
      var p = r.pruned;
      add(root, "div", "Pruned: the bar " + p.bar_metric + " = " + fmt(p.bar_value) + " was out of reach (bound " +
          fmt(p.bound) + ") after rung " + p.rung + (p.incumbent !== null ? "; incumbent " + p.incumbent : ""), "warn");
    }
    r.env_warnings.forEach(function (w) { add(root, "div", "Environment warning: " + w, "warn"); });
    var extra = [];
    if (r.vram_peak_gb !== null) extra.push("VRAM peak " + fmt(r.vram_peak_gb) + " GiB");
    if (r.kv_capacity !== null) extra.push("KV capacity " + fmt(r.kv_capacity) + " requests (" + fmt(r.kv_tokens) + " tokens)");
    if (extra.length) add(root, "div", extra.join("; "));
  });

  // Headline columns: values, and for a comparison the differences against the first run.
  add(root, "h2", "Headline columns" + (sloTexts.length === 1 ? " (SLO: " + sloTexts[0] + ")" : ""));
  if (sloTexts.length > 1) {
    add(root, "div", "Warning: the runs were judged by different SLOs: " + runs.map(function (r) {
      return r.label + ": " + (sloOf(r) ? sloText(sloOf(r)) : "none");
    }).join("; "), "warn");
  }
  var header = ["column", "unit", "from"].concat(runs.map(function (r) { return r.label; }));
  data.comparisons.forEach(function (c) { header.push(c.other + " \u2212 " + runs[0].label, "relative", "noise"); });
  var rows = data.columns.map(function (col) {
    var row = [col.name, col.unit, col.from];
    runs.forEach(function (r) { row.push(r.result ? fmt(r.result.columns[col.name]) : "-"); });
    data.comparisons.forEach(function (c) {
      var d = c.diffs[col.name] || { abs: null, rel: null, mark: "" };
      row.push(d.abs === null ? "-" : (d.abs > 0 ? "+" : "") + fmt(d.abs));
      row.push(d.rel === null ? "-" : (d.rel * 100).toFixed(1) + "%");
      row.push({ text: d.mark, cls: d.mark === "real" ? "real" : d.mark === "x not comparable" ? "nc" : "noise" });
    });
    return row;
  });
  table(root, header, rows, 3);
  var defs = add(root, "details"), dl = add(defs, "dl");
  add(defs, "summary", "What each column measures");
  defs.insertBefore(defs.lastChild, dl);
  data.columns.forEach(function (col) { add(dl, "dt", col.name); add(dl, "dd", col.meaning + " (" + col.unit + "; from the " + col.from + ")"); });
  if (multi) {
    add(root, "div", "A difference is marked within noise when |relative difference| \u2264 " + data.noise_factor +
        " \u00d7 the larger cv_primary of the two runs (the spread of their repeats); without repeats in both runs the noise is unknown." +
        " A run that failed requests or stopped early gives no noise band: its differences are marked not comparable.");
    data.comparisons.forEach(function (c) {
      c.not_comparable.forEach(function (why) { add(root, "div", c.other + " vs " + runs[0].label + ": not comparable, " + why, "bad"); });
    });
  }

  // Charts.
  function sorted(run) {
    return run.points.filter(function (p) { return p.phase !== "repeat"; }).sort(function (a, b) { return a.c - b.c; });
  }
  var allC = [];
  runs.forEach(function (r) { sorted(r).forEach(function (p) { allC.push(p.c); }); });
  // The page's parts in their order; each gets its heading when something goes into it.
  function part(id, title) { return { el: add(root, "div"), id: id, title: title, grid: null, headed: false }; }
  var closed = part("charts", "Charts"), closedTables = add(root, "div"), openLoop = part("open-loop", "Open loop: rate points"),
      engineSide = part("engine", "The engine's side"), timingPart = part("timing", "The harness's own timing");
  function heading(sec) {
    if (!sec.headed) { add(sec.el, "h2", sec.title).id = sec.id; sec.headed = true; }
    return sec.el;
  }
  var into = closed, chartCount = 0;
  function chartBox() {
    heading(into);
    if (!into.grid) into.grid = add(into.el, "div", null, "charts");
    var c = document.createElement("canvas");
    c.width = 590; c.height = 340;
    into.grid.appendChild(c);
    chartCount++;
    return c;
  }
  var minC = Math.min.apply(null, allC), maxC = Math.max.apply(null, allC);
  var logC = allC.length > 0 && maxC / Math.max(1, minC) >= 8;
  function axis(title, log, whole) {
    var a = { type: log ? "logarithmic" : "linear", title: { display: true, text: title } };
    if (whole && !log) a.ticks = { precision: 0 };
    return a;
  }
  // One run: a colour per series; several: a colour per run, the series told apart by dashes.
  function seriesColour(run, i) { return multi ? run.colour : colour(i); }
  function lineSet(label, points, col, dash) {
    return { label: label, data: points, borderColor: col, backgroundColor: col, showLine: true, borderDash: dash || [],
             pointRadius: 3, borderWidth: 2, spanGaps: false };
  }
  function sloSet(value, label) {
    return { label: label, data: [{ x: minC, y: value }, { x: maxC, y: value }], borderColor: "#000",
             backgroundColor: "#000", borderDash: [8, 4], showLine: true, pointRadius: 0, borderWidth: 1.5 };
  }
  function scatter(title, xTitle, yTitle, datasets, xLog, yLog) {
    new Chart(chartBox(), {
      type: "scatter",
      data: { datasets: datasets },
      options: { animation: false, responsive: false,
                 plugins: { title: { display: true, text: title }, legend: { labels: { boxWidth: 12 } } },
                 scales: { x: axis(xTitle, xLog, xTitle.indexOf("concurrency") === 0), y: axis(yTitle, yLog, false) } }
    });
  }
  function series(run, key) {
    return sorted(run).filter(function (p) { return f(p, key) !== null; }).map(function (p) { return { x: p.c, y: f(p, key) }; });
  }
  function tag(run, what) { return multi ? run.label + " " + what : what; }

  if (allC.length > 0) {
    var ds = [];
    runs.forEach(function (r) {
      ds.push(lineSet(tag(r, "TTFT p50"), series(r, "median_ttft_ms"), seriesColour(r, 0)));
      ds.push(lineSet(tag(r, "TTFT p99"), series(r, "p99_ttft_ms"), seriesColour(r, 1), [5, 3]));
    });
    limits("ttft_ms").forEach(function (v) { ds.push(sloSet(v, "SLO " + fmt(v) + " ms")); });
    scatter("TTFT against concurrency", "concurrency (streams)", "ms", ds, logC, false);

    ds = [];
    runs.forEach(function (r) {
      ds.push(lineSet(tag(r, "TPOT p99"), series(r, "p99_tpot_ms"), seriesColour(r, 0)));
      ds.push(lineSet(tag(r, "ITL p50"), series(r, "median_itl_ms"), seriesColour(r, 2), [2, 2]));
      ds.push(lineSet(tag(r, "ITL p99"), series(r, "p99_itl_ms"), seriesColour(r, 1), [6, 3]));
    });
    limits("itl_ms").forEach(function (v) { ds.push(sloSet(v, "SLO " + fmt(v) + " ms")); });
    scatter("TPOT and ITL against concurrency", "concurrency (streams)", "ms", ds, logC, false);

    scatter("Output tokens per second against concurrency", "concurrency (streams)", "tokens/s",
            runs.map(function (r) { return lineSet(tag(r, "output tok/s"), series(r, "output_throughput"), r.colour); }), logC, false);
    scatter("Goodput against concurrency", "concurrency (streams)", "good requests/s",
            runs.map(function (r) { return lineSet(tag(r, "goodput"), series(r, "request_goodput"), r.colour); }), logC, false);
    scatter("Latency\u2013throughput (one point per concurrency)", "TTFT p99 (ms)", "output tokens/s",
            runs.map(function (r) {
              return lineSet(r.label, sorted(r).filter(function (p) { return f(p, "p99_ttft_ms") !== null && f(p, "output_throughput") !== null; })
                                               .map(function (p) { return { x: f(p, "p99_ttft_ms"), y: f(p, "output_throughput") }; }), r.colour);
            }), false, false);

    var withPower = runs.filter(function (r) { return sorted(r).some(function (p) { return p.avg_w !== null; }); });
    if (withPower.length > 0) {
      ds = [];
      withPower.forEach(function (r) {
        var pts = sorted(r).filter(function (p) { return p.avg_w !== null; });
        ds.push(lineSet(tag(r, "mean W"), pts.map(function (p) { return { x: p.c, y: p.avg_w }; }), seriesColour(r, 0)));
        ds.push(lineSet(tag(r, "max W"), pts.filter(function (p) { return p.max_w !== null; })
                                           .map(function (p) { return { x: p.c, y: p.max_w }; }), seriesColour(r, 1), [5, 3]));
      });
      scatter("GPU power against concurrency", "concurrency (streams)", "W", ds, logC, false);
      scatter("Output tokens per watt against concurrency", "concurrency (streams)", "tokens/s per W",
              withPower.map(function (r) {
                return lineSet(tag(r, "tok/s per W"), sorted(r).filter(function (p) { return p.avg_w > 0 && f(p, "output_throughput") !== null; })
                                                         .map(function (p) { return { x: p.c, y: f(p, "output_throughput") / p.avg_w }; }), r.colour);
              }), logC, false);
    }
  }


  // Open-loop rate points: latency, achieved rate and the schedule's lag against the asked rate.
  into = openLoop;
  function ratePts(run) { return run.rate_points.filter(function (p) { return typeof p.rate === "number"; }); }
  var withRates = runs.filter(function (r) { return ratePts(r).length > 0; });
  if (withRates.length > 0) {
    var allR = [];
    withRates.forEach(function (r) { ratePts(r).forEach(function (p) { allR.push(p.rate); }); });
    var minR = Math.min.apply(null, allR), maxR = Math.max.apply(null, allR);
    var rateSeries = function (run, key) {
      return ratePts(run).filter(function (p) { return f(p, key) !== null; }).map(function (p) { return { x: p.rate, y: f(p, key) }; });
    };
    var sloAcross = function (value, label) {
      var s = sloSet(value, label);
      s.data = [{ x: minR, y: value }, { x: maxR, y: value }];
      return s;
    };
    ds = [];
    withRates.forEach(function (r) {
      ds.push(lineSet(tag(r, "TTFT p50"), rateSeries(r, "median_ttft_ms"), seriesColour(r, 0)));
      ds.push(lineSet(tag(r, "TTFT p99"), rateSeries(r, "p99_ttft_ms"), seriesColour(r, 1), [5, 3]));
    });
    limits("ttft_ms").forEach(function (v) { ds.push(sloAcross(v, "SLO " + fmt(v) + " ms")); });
    scatter("TTFT against request rate (open loop)", "asked rate (requests/s)", "ms", ds, false, false);
    ds = [];
    withRates.forEach(function (r) {
      ds.push(lineSet(tag(r, "TPOT p50"), rateSeries(r, "median_tpot_ms"), seriesColour(r, 0)));
      ds.push(lineSet(tag(r, "TPOT p99"), rateSeries(r, "p99_tpot_ms"), seriesColour(r, 1), [5, 3]));
    });
    limits("itl_ms").forEach(function (v) { ds.push(sloAcross(v, "SLO " + fmt(v) + " ms")); });
    scatter("TPOT against request rate (open loop)", "asked rate (requests/s)", "ms", ds, false, false);
    ds = withRates.map(function (r) { return lineSet(tag(r, "achieved"), rateSeries(r, "achieved_rate"), r.colour); });
    var ideal = sloAcross(minR, "achieved = asked");
    ideal.data = [{ x: minR, y: minR }, { x: maxR, y: maxR }];
    ds.push(ideal);
    scatter("Achieved against asked request rate", "asked rate (requests/s)", "achieved rate (requests/s)", ds, false, false);
    scatter("Schedule lag p99 against request rate", "asked rate (requests/s)", "ms (actual send \u2212 scheduled)",
            withRates.map(function (r) { return lineSet(tag(r, "lag p99"), rateSeries(r, "schedule_lag_p99_ms"), r.colour); }), false, false);
  }

  // The open-loop signature: each request's TTFT (from its scheduled instant) against when it was due.
  runs.forEach(function (run) {
    var recs = run.records.filter(function (p) { return p.rate !== null && p.sched.length > 0; });
    if (recs.length === 0) return;
    scatter((multi ? run.label + ": " : "") + "TTFT during each rate point (open-loop signature)",
            "scheduled instant (s since the point's first request)", "TTFT from the schedule (ms)",
            recs.map(function (p, i) {
              var set = lineSet("r=" + fmt(p.rate) + " req/s", p.sched.map(function (xy) { return { x: xy[0], y: xy[1] }; }), colour(i));
              set.showLine = false; set.pointRadius = 1.5;
              return set;
            }), false, false);
  });

  // The engine's side of the closed-loop points: its split of TTFT, its scheduler and its KV cache.
  into = engineSide;
  function engineRecs(run) {
    return run.records.filter(function (p) { return p.engine !== null && p.rate === null && p.phase !== "repeat"; })
                      .sort(function (a, b) { return a.c - b.c; });
  }
  function num(x) { return typeof x === "number" ? x : null; }
  function engineSeries(run, get) {
    return engineRecs(run).filter(function (p) { return num(get(p.engine)) !== null; })
                          .map(function (p) { return { x: p.c, y: get(p.engine) }; });
  }
  runs.forEach(function (run) {
    var recs = engineRecs(run).filter(function (p) {
      var e = p.engine;
      return num(e.outside_ms) !== null || num(e.queue_ms) !== null || num(e.prefill_ms) !== null || !!e.answers;
    });
    if (recs.length === 0) return;
    var parts = [["outside the engine", function (e) { return e.outside_ms; }, "#9e9e9e"],
                 ["queue", function (e) { return e.queue_ms; }, "#d62728"],
                 ["prefill", function (e) { return e.prefill_ms; }, "#1f77b4"]];
    // An engine without histograms but with timings in its answers (llama.cpp): its split request by request.
    if (recs.some(function (p) { return !!p.engine.answers; })) {
      parts.push(["before the prompt (by its answers)", function (e) { return e.answers && e.answers.outside_ms.mean; }, "#bdbdbd"]);
      parts.push(["prompt (by its answers)", function (e) { return e.answers && e.answers.prompt_ms.mean; }, "#6baed6"]);
    }
    var sets = parts.map(function (part) {
      return { type: "bar", label: part[0], stack: "ttft", backgroundColor: part[2],
               data: recs.map(function (p) { return num(part[1](p.engine)); }) };
    });
    sets.push({ type: "line", label: "client TTFT (mean)", data: recs.map(function (p) { return num(p.engine.client_ms); }),
                borderColor: "#000", backgroundColor: "#000", pointRadius: 3, borderWidth: 1.5, spanGaps: false });
    new Chart(chartBox(), {
      type: "bar",
      data: { labels: recs.map(function (p) { return p.c + (p.phase === "bisection" ? " (b)" : ""); }), datasets: sets },
      options: { animation: false, responsive: false,
                 plugins: { title: { display: true, text: (multi ? run.label + ": " : "") + "Mean TTFT split against concurrency" } },
                 scales: { x: { stacked: true, title: { display: true, text: "concurrency (streams; b: bisection)" } },
                           y: { stacked: true, title: { display: true, text: "ms" } } } }
    });
  });
  var withSched = runs.filter(function (r) {
    return engineRecs(r).some(function (p) { return p.engine.running !== null || p.engine.waiting !== null; });
  });
  if (withSched.length > 0) {
    ds = [];
    withSched.forEach(function (r) {
      ds.push(lineSet(tag(r, "running (mean)"), engineSeries(r, function (e) { return e.running && e.running.mean; }), seriesColour(r, 2)));
      ds.push(lineSet(tag(r, "running (max)"), engineSeries(r, function (e) { return e.running && e.running.max; }), seriesColour(r, 2), [2, 2]));
      ds.push(lineSet(tag(r, "waiting (mean)"), engineSeries(r, function (e) { return e.waiting && e.waiting.mean; }), seriesColour(r, 1)));
      ds.push(lineSet(tag(r, "waiting (max)"), engineSeries(r, function (e) { return e.waiting && e.waiting.max; }), seriesColour(r, 1), [2, 2]));
    });
    scatter("Engine: running and waiting requests against concurrency", "concurrency (streams)", "requests", ds, logC, false);
  }
  var withKv = runs.filter(function (r) { return engineRecs(r).some(function (p) { return p.engine.kv_usage !== null; }); });
  if (withKv.length > 0) {
    ds = [];
    withKv.forEach(function (r) {
      ds.push(lineSet(tag(r, "KV usage (mean)"), engineSeries(r, function (e) { return e.kv_usage && e.kv_usage.mean * 100; }), seriesColour(r, 3)));
      ds.push(lineSet(tag(r, "KV usage (max)"), engineSeries(r, function (e) { return e.kv_usage && e.kv_usage.max * 100; }), seriesColour(r, 3), [2, 2]));
    });
    scatter("Engine: KV-cache usage against concurrency", "concurrency (streams)", "% of the cache", ds, logC, false);
  }
  // Each point's samples on the run's clock; the lines break between points.
  runs.forEach(function (run) {
    var recs = run.records.filter(function (p) { return p.samples.length > 0; });
    if (recs.length === 0) return;
    var series = [[], [], [], []];
    recs.forEach(function (p) {
      p.samples.forEach(function (s) {
        series[0].push({ x: s[0], y: s[1] }); series[1].push({ x: s[0], y: s[2] }); series[2].push({ x: s[0], y: s[3] === null ? null : s[3] * 100 });
      });
      var first = p.samples[0][0], last = p.samples[p.samples.length - 1][0];
      if (p.rate === null) { series[3].push({ x: first, y: p.c }, { x: last, y: p.c }); }
      series.forEach(function (s) { s.push({ x: last, y: null }); });
    });
    var sets = [lineSet("running", series[0], colour(2)), lineSet("waiting", series[1], colour(1)),
                lineSet("KV usage (%)", series[2], colour(3), [4, 2]), lineSet("point's concurrency", series[3], "#777", [1, 3])];
    sets[2].yAxisID = "kv";
    sets.forEach(function (set) { set.pointRadius = 1; });
    new Chart(chartBox(), {
      type: "scatter",
      data: { datasets: sets },
      options: { animation: false, responsive: false,
                 plugins: { title: { display: true, text: (multi ? run.label + ": " : "") + "Engine timeline, point by point" },
                            legend: { labels: { boxWidth: 12 } } },
                 scales: { x: axis("time since the run's start (s)", false, false), y: axis("requests", false, false),
                           kv: { position: "right", min: 0, max: 100, title: { display: true, text: "KV usage (%)" },
                                 grid: { drawOnChartArea: false } } } }
    });
  });

  into = closed;
  var withRecords = runs.filter(function (r) { return r.records.length > 0; });
  if (withRecords.length > 0) {
    ["ttft", "itl"].forEach(function (kind) {
      ds = [];
      withRecords.forEach(function (r) {
        r.records.forEach(function (p, i) {
          var col = multi ? r.colour : colour(i);
          var set = lineSet(tag(r, p.label + " " + p.phase), p[kind].map(function (xy) { return { x: xy[0], y: xy[1] }; }), col,
                            multi ? [2 + (i % 4) * 2, 2] : []);
          set.pointRadius = 0;
          ds.push(set);
        });
      });
      scatter((kind === "ttft" ? "TTFT" : "ITL") + " distribution per point (CDF)", kind === "ttft" ? "TTFT (ms)" : "ITL (ms)",
              "share of requests at or below", ds, false, false);
    });
    var causes = {};
    withRecords.forEach(function (r) { Object.keys(r.causes).forEach(function (c) { causes[c] = true; }); });
    var names = Object.keys(causes).sort();
    if (names.length > 0) {
      new Chart(chartBox(), {
        type: "bar",
        data: { labels: names, datasets: withRecords.map(function (r) {
          return { label: r.label, data: names.map(function (n) { return r.causes[n] || 0; }), backgroundColor: r.colour };
        }) },
        options: { animation: false, responsive: false, plugins: { title: { display: true, text: "Failed requests by cause" } },
                   scales: { y: { title: { display: true, text: "requests" }, beginAtZero: true } } }
      });
    } else {
      add(closed.el, "div", "No failed requests in the records.");
    }
  }

  // Tables per run: points by concurrency, the measurement order with SLO verdicts, repeats.
  runs.forEach(function (run) {
    if (run.points.length === 0) return;
    add(closedTables, "h2", (multi ? run.label + ": " : "") + "points by concurrency");
    var pts = run.points.slice().sort(function (a, b) { return a.c - b.c; });
    // Complete streams that ended before max_tokens (from the records), beside their point.
    var early = pts.some(function (p) { return p.early !== null; });
    table(closedTables, ["concurrency", "phase", "prompts", "completed", "TTFT p50", "TTFT p99", "TPOT p99", "ITL p50", "ITL p99",
                 "output tok/s", "goodput req/s", "mean W", "max W"].concat(early ? ["streams ended early"] : []),
          pts.map(function (p) {
            var row = [p.c, p.phase, p.n, fmt(f(p, "completed")), fmt(f(p, "median_ttft_ms")), fmt(f(p, "p99_ttft_ms")),
                       fmt(f(p, "p99_tpot_ms")), fmt(f(p, "median_itl_ms")), fmt(f(p, "p99_itl_ms")),
                       fmt(f(p, "output_throughput")), fmt(f(p, "request_goodput")), fmt(p.avg_w), fmt(p.max_w)];
            if (early) row.push({ text: p.early || "", cls: "note" });
            return row;
          }), 2);
    add(closedTables, "h3", "Measurement order and SLO verdicts (ladder, then bisection steps)");
    var slo = sloOf(run);
    var judged = slo !== null && typeof slo.ttft_ms === "number" && typeof slo.itl_ms === "number";
    table(closedTables, ["#", "concurrency", "phase", "TTFT p99", "TPOT p99", "verdict"],
          run.points.filter(function (p) { return p.phase !== "repeat"; }).map(function (p, i) {
            var ttft = f(p, "p99_ttft_ms"), tpot = f(p, "p99_tpot_ms");
            var verdict = !judged || ttft === null || tpot === null ? "-"
                        : ttft <= slo.ttft_ms && tpot <= slo.itl_ms ? "meets SLO" : "misses SLO";
            return [i + 1, p.c, p.phase, fmt(ttft), fmt(tpot), verdict];
          }), 3);
    var rep = run.result && run.result.repeats;
    if (rep) {
      add(closedTables, "h3", "Repeats of " + (rep.metric || "(no objective)"));
      table(closedTables, ["measurement", "value"], rep.values.map(function (v, i) { return [i === 0 ? "kept point" : "repeat " + i, fmt(v)]; })
            .concat([["cv", fmt(run.result.columns.cv_primary)]]), 1);
    }
  });


  // Tables from the records and the rate points: the harness's timing, the engine's figures, the diagnosis, the rates.
  function pct(x) { return typeof x === "number" ? fmt(x * 100) + "%" : "-"; }
  function meanMax(m, scale) { return m ? fmt(m.mean * (scale || 1)) + " / " + fmt(m.max * (scale || 1)) : "-"; }
  function inOrder(recs) {
    return recs.slice().sort(function (a, b) {
      if ((a.rate === null) !== (b.rate === null)) return a.rate === null ? -1 : 1;
      return a.rate !== null ? a.rate - b.rate : a.c - b.c;
    });
  }
  runs.forEach(function (run) {
    var timed = inOrder(run.records.filter(function (p) { return p.timing !== null; }));
    if (timed.length > 0) {
      add(heading(timingPart), "h3", (multi ? run.label + ": " : "") + "Per point");
      add(timingPart.el, "div", "Lag: when the harness processed a socket read, after the kernel stamped its arrival. Coalesced: pieces that arrived in one read with an earlier piece of their stream.", "note");
      var noted = timed.some(function (p) { return p.timing.notes.length > 0; });
      table(timingPart.el, ["point", "phase", "reads", "lag p50 (ms)", "lag p99 (ms)", "lag max (ms)", "reads without stamp", "coalesced pieces"]
                  .concat(noted ? ["note"] : []),
            timed.map(function (p) {
              var t = p.timing;
              var row = [p.label, p.phase, t.reads, fmt(t.lag_p50_ms), fmt(t.lag_p99_ms), fmt(t.lag_max_ms), pct(t.unstamped_share), pct(t.coalesced_share)];
              if (noted) row.push({ text: t.notes.join("; "), cls: "note" });
              return row;
            }), 2);
    }
    var eng = inOrder(run.records.filter(function (p) { return p.engine !== null; }));
    if (eng.length > 0) {
      add(heading(engineSide), "h3", (multi ? run.label + ": " : "") + "The engine's figures per point");
      table(engineSide.el, ["point", "phase", "client TTFT", "outside", "queue", "prefill", "engine TTFT", "queue p99", "running mean / max",
                   "waiting mean / max", "KV % mean / max", "preemptions", "prefix hits", "done engine / harness"],
            eng.map(function (p) {
              var e = p.engine, q = e.histograms.queue;
              return [p.label, p.phase, fmt(e.client_ms), fmt(e.outside_ms), fmt(e.queue_ms), fmt(e.prefill_ms), fmt(e.server_ms),
                      fmt(q ? q.p99 : null), meanMax(e.running), meanMax(e.waiting), meanMax(e.kv_usage, 100), fmt(e.preemptions),
                      pct(e.prefix_cache_hit_rate), fmt(e.completed) + " / " + e.harness_completed];
            }), 2);
      add(engineSide.el, "div", "TTFT split by means (ms): the client's TTFT less the engine's is the part outside the engine (network, HTTP, the API server before the scheduler).", "note");
      var own = eng.filter(function (p) {
        var e = p.engine;
        return !!e.answers || [e.prefill_seconds, e.decode_seconds, e.seqs_per_decode, e.queue_estimate_ms].some(function (x) { return typeof x === "number"; });
      });
      if (own.length > 0) {
        add(engineSide.el, "h3", (multi ? run.label + ": " : "") + "The engine's own clock per point");
        table(engineSide.el, ["point", "phase", "answers", "prompt p50", "prompt p99", "before the prompt p50", "before the prompt p99",
                              "engine TPOT p99", "prefill s", "ms per prompt token", "decode s", "ms per generated token",
                              "sequences per decode step", "queue (estimate)"],
              own.map(function (p) {
                var e = p.engine, a = e.answers;
                return [p.label, p.phase, a ? a.requests : "-", fmt(a && a.prompt_ms.p50), fmt(a && a.prompt_ms.p99),
                        fmt(a && a.outside_ms.p50), fmt(a && a.outside_ms.p99), fmt(a && a.tpot_ms && a.tpot_ms.p99),
                        fmt(e.prefill_seconds), fmt(e.prefill_ms_per_token), fmt(e.decode_seconds), fmt(e.decode_ms_per_token),
                        fmt(e.seqs_per_decode), fmt(e.queue_estimate_ms)];
              }), 2);
        add(engineSide.el, "div", "By its answers (ms): the engine's prompt time for each request, from its slot taking the request to the first token, and the client's TTFT less it, which holds the wait for a slot. By its counters: the time in batches carrying prompt tokens and each request's first-to-last-token time. The queue is estimated by Little's law from the waiting count.", "note");
      }
      var diag = run.records.filter(function (p) { return p.engine !== null && typeof p.engine.diagnosis === "string"; });
      if (diag.length > 0) {
        add(engineSide.el, "h3", "Why the SLO broke");
        var ul = add(engineSide.el, "ul", null, "diagnosis");
        diag.forEach(function (p) { add(ul, "li", p.engine.diagnosis); });
      }
    }
    var rp = run.rate_points;
    if (rp.length > 0) {
      var a = run.arrivals;
      add(heading(openLoop), "h3", (multi ? run.label + ": " : "") + "Rate points");
      if (a) {
        add(openLoop.el, "div", [a.process ? a.process + " arrivals" : null, a.seconds !== null ? fmt(a.seconds) + " s per point" : null,
                          a.max_in_flight !== null ? "at most " + fmt(a.max_in_flight) + " in flight" : null,
                          "highest rate meeting the SLO: " + (a.rate_slo_max !== null ? fmt(a.rate_slo_max) + " req/s" : "none")]
                          .filter(function (x) { return x !== null; }).join("; "));
      }
      var rslo = sloOf(run);
      var rjudged = rslo !== null && typeof rslo.ttft_ms === "number" && typeof rslo.itl_ms === "number";
      var drifted = rp.some(function (p) { return p.drift !== null; });
      table(openLoop.el, ["asked rate", "step", "prompts", "completed", "achieved", "TTFT p50", "TTFT p99", "TPOT p50", "TPOT p99",
                   "schedule lag p99", "peak in flight", "verdict"].concat(drifted ? ["during the point"] : []),
            rp.map(function (p) {
              var ttft = f(p, "p99_ttft_ms"), tpot = f(p, "p99_tpot_ms");
              var verdict = !rjudged || ttft === null || tpot === null ? "-" : ttft <= rslo.ttft_ms && tpot <= rslo.itl_ms ? "meets SLO" : "misses SLO";
              var row = [fmt(p.rate), p.phase === "rate bisection" ? "bisection" : "sweep", p.n, fmt(f(p, "completed")), fmt(f(p, "achieved_rate")),
                         fmt(f(p, "median_ttft_ms")), fmt(ttft), fmt(f(p, "median_tpot_ms")), fmt(tpot), fmt(f(p, "schedule_lag_p99_ms")),
                         fmt(f(p, "peak_in_flight")), verdict];
              if (drifted) row.push({ text: p.drift || "", cls: "note" });
              return row;
            }), 2);
    }
  });

  // Every canvas must have drawn something. Reading back a small copy of each
  // costs a fraction of reading the full canvases; anything drawn leaves alpha in it.
  var canvases = document.querySelectorAll("canvas"), blank = 0;
  var thumb = document.createElement("canvas");
  thumb.width = 64; thumb.height = 40;
  var tc = thumb.getContext("2d", { willReadFrequently: true });
  for (var i = 0; i < canvases.length; i++) {
    tc.clearRect(0, 0, 64, 40);
    tc.drawImage(canvases[i], 0, 0, 64, 40);
    var px = tc.getImageData(0, 0, 64, 40).data, any = false;
    for (var k = 3; k < px.length; k += 4) { if (px[k] !== 0) { any = true; break; } }
    if (!any) blank++;
  }
  if (blank > 0) errors.push(blank + " chart(s) drew nothing");
  // A link to a part of the page (report.html#engine) scrolls to it; report.html?part=engine
  // shows that part alone, as scripts/report-screenshot.sh frames one.
  var only = /[?&]part=([\w-]+)/.exec(location.search);
  var shown = only && [closed, openLoop, engineSide, timingPart].filter(function (sec) { return sec.id === only[1] && sec.headed; })[0];
  if (shown) {
    Array.prototype.forEach.call(root.children, function (child) { if (child !== shown.el) child.style.display = "none"; });
  } else if (location.hash) {
    var target = document.getElementById(decodeURIComponent(location.hash.slice(1)));
    if (target) target.scrollIntoView();
  }
  document.body.dataset.charts = String(chartCount);
  document.body.dataset.renderMs = (performance.now() - t0).toFixed(1);
  document.body.dataset.rendered = errors.length ? "error: " + errors.join("; ") : "ok";
})();
