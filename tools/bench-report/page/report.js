// bench-report's page: reads the report's data from the JSON block
// #report-data, draws the charts with the inlined Chart.js and builds the
// tables. Each section of the page is one render function that draws into a
// container of its own; they follow here in the order the page shows them.
// The tables of points take their columns from the data's `point_columns`,
// the program's one table of them. Every text from the data goes in through
// textContent, never as markup. When done it marks <body> with data-rendered
// ("ok" or "error: ..."), data-charts and data-render-ms, which the browser
// test reads.
(function () {
  "use strict";
  var t0 = performance.now();
  var errors = window.reportErrors;
  var data = JSON.parse(document.getElementById("report-data").textContent);
  var runs = data.runs, multi = runs.length > 1;

  // ---- Building blocks: each returns what it makes and keeps nothing.

  var PALETTE = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"];
  function colour(i) { return i < PALETTE.length ? PALETTE[i] : "hsl(" + ((i * 137) % 360) + ",65%,45%)"; }
  runs.forEach(function (r, i) { r.colour = colour(i); });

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
  function pct(x) { return typeof x === "number" ? fmt(x * 100) + "%" : "-"; }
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
  function prefix(run) { return multi ? run.label + ": " : ""; }

  // The point columns a table shows ("closed", "rates", "timing" or "engine"), their headers and a point's cells.
  function columnsIn(section) {
    return data.point_columns.filter(function (c) { return c.sections.indexOf(section) >= 0; });
  }
  function headers(cols) { return cols.map(function (c) { return c.header; }); }
  function cell(col, v) {
    if (v === null || v === undefined) return "-";
    if (col.kind === "count") return String(v);
    if (col.kind === "share") return pct(v);
    if (col.kind === "mean_max") return fmt(v.mean * col.scale) + " / " + fmt(v.max * col.scale);
    if (col.kind === "pair") return fmt(v[0]) + " / " + v[1];
    if (col.kind === "text") return String(v);
    if (col.kind === "quantile") return v.at_most !== null ? "\u2264 " + fmt(v.at_most) : fmt(v.ms);
    return fmt(v);
  }
  function cells(cols, values) { return cols.map(function (c) { return cell(c, values[c.name]); }); }

  // Each run is judged by the SLO its result names.
  function sloOf(run) { return run.result && run.result.slo ? run.result.slo : null; }
  function sloText(s) { return "TTFT p99 \u2264 " + fmt(s.ttft_ms) + " ms, TPOT p99 \u2264 " + fmt(s.itl_ms) + " ms"; }
  function distinct(values) { return values.filter(function (v, i) { return values.indexOf(v) === i; }); }
  // The runs' limits on one figure, each once, for the lines on the latency charts.
  function limits(key) {
    return distinct(runs.map(function (r) { var s = sloOf(r); return s && typeof s[key] === "number" ? s[key] : null; })
                        .filter(function (v) { return v !== null; }));
  }
  // A point's verdict against its run's SLO, by its p99 TTFT and p99 TPOT.
  function verdict(run, p) {
    var slo = sloOf(run), ttft = f(p, "p99_ttft_ms"), tpot = f(p, "p99_tpot_ms");
    var judged = slo !== null && typeof slo.ttft_ms === "number" && typeof slo.itl_ms === "number";
    if (!judged || ttft === null || tpot === null) return "-";
    return ttft <= slo.ttft_ms && tpot <= slo.itl_ms ? "meets SLO" : "misses SLO";
  }
  // Records in the order the tables list points: closed-loop points by concurrency, then rate points by rate.
  function inOrder(recs) {
    return recs.slice().sort(function (a, b) {
      if ((a.rate === null) !== (b.rate === null)) return a.rate === null ? -1 : 1;
      return a.rate !== null ? a.rate - b.rate : a.c - b.c;
    });
  }

  // Charts: the closed loop's points, the concurrency axis, data sets and a scatter chart's settings.
  function closedPoints(run) {
    return run.points.filter(function (p) { return p.phase !== "repeat"; }).sort(function (a, b) { return a.c - b.c; });
  }
  // The concurrency axis of all runs: logarithmic when the ladder spans a factor of 8 or more.
  function concurrencyAxis() {
    var all = [];
    runs.forEach(function (r) { closedPoints(r).forEach(function (p) { all.push(p.c); }); });
    var min = Math.min.apply(null, all), max = Math.max.apply(null, all);
    return { any: all.length > 0, min: min, max: max, log: all.length > 0 && max / Math.max(1, min) >= 8 };
  }
  function axis(title, log, whole) {
    var a = { type: log ? "logarithmic" : "linear", title: { display: true, text: title } };
    if (whole && !log) a.ticks = { precision: 0 };
    return a;
  }
  // One run: a colour per series; several: a colour per run, the series told apart by dashes.
  function seriesColour(run, i) { return multi ? run.colour : colour(i); }
  function tag(run, what) { return multi ? run.label + " " + what : what; }
  function lineSet(label, points, col, dash) {
    return { label: label, data: points, borderColor: col, backgroundColor: col, showLine: true, borderDash: dash || [],
             pointRadius: 3, borderWidth: 2, spanGaps: false };
  }
  // A black dashed line through the given points: an SLO's limit, or where two figures are equal.
  function refLine(label, points) {
    return { label: label, data: points, borderColor: "#000", backgroundColor: "#000", borderDash: [8, 4], showLine: true,
             pointRadius: 0, borderWidth: 1.5 };
  }
  function limitLine(value, from, to) { return refLine("SLO " + fmt(value) + " ms", [{ x: from, y: value }, { x: to, y: value }]); }
  function scatter(title, xTitle, yTitle, datasets, xLog, yLog) {
    return {
      type: "scatter",
      data: { datasets: datasets },
      options: { animation: false, responsive: false,
                 plugins: { title: { display: true, text: title }, legend: { labels: { boxWidth: 12 } } },
                 scales: { x: axis(xTitle, xLog, xTitle.indexOf("concurrency") === 0), y: axis(yTitle, yLog, false) } }
    };
  }

  // A part of the page (report.html#ID, or ?part=ID alone): its container, its
  // heading once something goes into it, and its grid of charts.
  function Part(root, id, title) {
    this.el = add(root, "div");
    this.id = id;
    this.title = title;
    this.headed = false;
    this.grid = null;
  }
  Part.prototype.body = function () {
    if (!this.headed) { add(this.el, "h2", this.title).id = this.id; this.headed = true; }
    return this.el;
  };
  Part.prototype.chart = function (config) {
    this.body();
    if (!this.grid) this.grid = add(this.el, "div", null, "charts");
    var canvas = document.createElement("canvas");
    canvas.width = 590; canvas.height = 340;
    this.grid.appendChild(canvas);
    new Chart(canvas, config);
  };

  // ---- The sections, in the page's order.

  // Each run's header: what ran, how it ended, its warnings.
  function renderRunHeaders(root) {
    var box = add(root, "div");
    data.warnings.forEach(function (w) { add(box, "div", "Warning: " + w, "warn"); });
    runs.forEach(function (run) {
      var h = add(box, "h2");
      var sw = add(h, "span", "", "swatch"); sw.style.background = run.colour;
      h.appendChild(document.createTextNode(run.label));
      if (run.source !== run.label && run.source !== "-") add(box, "div", "file: " + run.source);
      var r = run.result;
      if (!r) { add(box, "div", "No result line: the run did not finish (" + run.points.length + " points read).", "bad"); return; }
      table(box, ["status", "profile", "objective", "suite", "bench_version"],
            [[r.status, r.profile || "-", r.objective || "-", r.suite || "-", r.bench_version]], 5);
      if (r.disqualified_reason) add(box, "div", "Disqualified: " + r.disqualified_reason, "bad");
      if (r.truncated) add(box, "div", "Ladder stopped early: " + r.truncated, "warn");
      if (run.not_comparable.length) {
        add(box, "div", "Not comparable (its repeats give no noise band): " + run.not_comparable.join("; "), "bad");
      }
      if (r.pruned) {
        var p = r.pruned;
        add(box, "div", "Pruned: the bar " + p.bar_metric + " = " + fmt(p.bar_value) + " was out of reach (bound " +
            fmt(p.bound) + ") after rung " + p.rung + (p.incumbent !== null ? "; incumbent " + p.incumbent : ""), "warn");
      }
      r.env_warnings.forEach(function (w) { add(box, "div", "Environment warning: " + w, "warn"); });
      var extra = [];
      if (r.vram_peak_gb !== null) extra.push("VRAM peak " + fmt(r.vram_peak_gb) + " GiB");
      if (r.kv_capacity !== null) extra.push("KV capacity " + fmt(r.kv_capacity) + " requests (" + fmt(r.kv_tokens) + " tokens)");
      if (extra.length) add(box, "div", extra.join("; "));
    });
  }

  // Headline columns: values, and for a comparison the differences against the first run.
  function renderHeadline(root) {
    var box = add(root, "div");
    var sloTexts = distinct(runs.filter(sloOf).map(function (r) { return sloText(sloOf(r)); }));
    add(box, "h2", "Headline columns" + (sloTexts.length === 1 ? " (SLO: " + sloTexts[0] + ")" : ""));
    if (sloTexts.length > 1) {
      add(box, "div", "Warning: the runs were judged by different SLOs: " + runs.map(function (r) {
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
    table(box, header, rows, 3);
    var defs = add(box, "details"), dl = add(defs, "dl");
    add(defs, "summary", "What each column measures");
    defs.insertBefore(defs.lastChild, dl);
    data.columns.forEach(function (col) { add(dl, "dt", col.name); add(dl, "dd", col.meaning + " (" + col.unit + "; from the " + col.from + ")"); });
    if (multi) {
      add(box, "div", "A difference is marked within noise when |relative difference| \u2264 " + data.noise_factor +
          " \u00d7 the larger cv_primary of the two runs (the spread of their repeats); without repeats in both runs the noise is unknown." +
          " A run that failed requests or stopped early gives no noise band: its differences are marked not comparable.");
      data.comparisons.forEach(function (c) {
        c.not_comparable.forEach(function (why) { add(box, "div", c.other + " vs " + runs[0].label + ": not comparable, " + why, "bad"); });
      });
    }
  }

  // The closed loop's charts against concurrency, then the latency distributions and failures from the records.
  function renderClosedCharts(root) {
    var part = new Part(root, "charts", "Charts"), c = concurrencyAxis();
    function series(run, key) {
      return closedPoints(run).filter(function (p) { return f(p, key) !== null; }).map(function (p) { return { x: p.c, y: f(p, key) }; });
    }
    if (c.any) {
      var ttft = [];
      runs.forEach(function (r) {
        ttft.push(lineSet(tag(r, "TTFT p50"), series(r, "median_ttft_ms"), seriesColour(r, 0)));
        ttft.push(lineSet(tag(r, "TTFT p99"), series(r, "p99_ttft_ms"), seriesColour(r, 1), [5, 3]));
      });
      limits("ttft_ms").forEach(function (v) { ttft.push(limitLine(v, c.min, c.max)); });
      part.chart(scatter("TTFT against concurrency", "concurrency (streams)", "ms", ttft, c.log, false));

      var tpot = [];
      runs.forEach(function (r) {
        tpot.push(lineSet(tag(r, "TPOT p99"), series(r, "p99_tpot_ms"), seriesColour(r, 0)));
        tpot.push(lineSet(tag(r, "ITL p50"), series(r, "median_itl_ms"), seriesColour(r, 2), [2, 2]));
        tpot.push(lineSet(tag(r, "ITL p99"), series(r, "p99_itl_ms"), seriesColour(r, 1), [6, 3]));
      });
      limits("itl_ms").forEach(function (v) { tpot.push(limitLine(v, c.min, c.max)); });
      part.chart(scatter("TPOT and ITL against concurrency", "concurrency (streams)", "ms", tpot, c.log, false));

      part.chart(scatter("Output tokens per second against concurrency", "concurrency (streams)", "tokens/s",
                         runs.map(function (r) { return lineSet(tag(r, "output tok/s"), series(r, "output_throughput"), r.colour); }), c.log, false));
      part.chart(scatter("Goodput against concurrency", "concurrency (streams)", "good requests/s",
                         runs.map(function (r) { return lineSet(tag(r, "goodput"), series(r, "request_goodput"), r.colour); }), c.log, false));
      part.chart(scatter("Latency\u2013throughput (one point per concurrency)", "TTFT p99 (ms)", "output tokens/s",
                         runs.map(function (r) {
                           return lineSet(r.label, closedPoints(r).filter(function (p) { return f(p, "p99_ttft_ms") !== null && f(p, "output_throughput") !== null; })
                                                                  .map(function (p) { return { x: f(p, "p99_ttft_ms"), y: f(p, "output_throughput") }; }), r.colour);
                         }), false, false));

      var withPower = runs.filter(function (r) { return closedPoints(r).some(function (p) { return p.avg_w !== null; }); });
      if (withPower.length > 0) {
        var power = [];
        withPower.forEach(function (r) {
          var pts = closedPoints(r).filter(function (p) { return p.avg_w !== null; });
          power.push(lineSet(tag(r, "mean W"), pts.map(function (p) { return { x: p.c, y: p.avg_w }; }), seriesColour(r, 0)));
          power.push(lineSet(tag(r, "max W"), pts.filter(function (p) { return p.max_w !== null; })
                                                 .map(function (p) { return { x: p.c, y: p.max_w }; }), seriesColour(r, 1), [5, 3]));
        });
        part.chart(scatter("GPU power against concurrency", "concurrency (streams)", "W", power, c.log, false));
        part.chart(scatter("Output tokens per watt against concurrency", "concurrency (streams)", "tokens/s per W",
                           withPower.map(function (r) {
                             return lineSet(tag(r, "tok/s per W"), closedPoints(r).filter(function (p) { return p.avg_w > 0 && f(p, "output_throughput") !== null; })
                                                                           .map(function (p) { return { x: p.c, y: f(p, "output_throughput") / p.avg_w }; }), r.colour);
                           }), c.log, false));
      }
    }

    var withRecords = runs.filter(function (r) { return r.records.length > 0; });
    if (withRecords.length === 0) return part;
    ["ttft", "itl"].forEach(function (kind) {
      var curves = [];
      withRecords.forEach(function (r) {
        r.records.forEach(function (p, i) {
          var set = lineSet(tag(r, p.label + " " + p.phase), p[kind].map(function (xy) { return { x: xy[0], y: xy[1] }; }),
                            multi ? r.colour : colour(i), multi ? [2 + (i % 4) * 2, 2] : []);
          set.pointRadius = 0;
          curves.push(set);
        });
      });
      part.chart(scatter((kind === "ttft" ? "TTFT" : "ITL") + " distribution per point (CDF)", kind === "ttft" ? "TTFT (ms)" : "ITL (ms)",
                         "share of requests at or below", curves, false, false));
    });
    var causes = {};
    withRecords.forEach(function (r) { Object.keys(r.causes).forEach(function (cause) { causes[cause] = true; }); });
    var names = Object.keys(causes).sort();
    if (names.length === 0) {
      add(part.body(), "div", "No failed requests in the records.");
      return part;
    }
    part.chart({
      type: "bar",
      data: { labels: names, datasets: withRecords.map(function (r) {
        return { label: r.label, data: names.map(function (n) { return r.causes[n] || 0; }), backgroundColor: r.colour };
      }) },
      options: { animation: false, responsive: false, plugins: { title: { display: true, text: "Failed requests by cause" } },
                 scales: { y: { title: { display: true, text: "requests" }, beginAtZero: true } } }
    });
    return part;
  }

  // Tables per run: points by concurrency, the measurement order with SLO verdicts, repeats.
  function renderPointTables(root) {
    var box = add(root, "div"), cols = columnsIn("closed");
    runs.forEach(function (run) {
      if (run.points.length === 0) return;
      add(box, "h2", prefix(run) + "points by concurrency");
      var pts = run.points.slice().sort(function (a, b) { return a.c - b.c; });
      // Complete streams that ended before max_tokens (from the records), beside their point.
      var early = pts.some(function (p) { return p.early !== null; });
      table(box, ["concurrency", "phase"].concat(headers(cols), early ? ["streams ended early"] : []),
            pts.map(function (p) {
              var row = [p.c, p.phase].concat(cells(cols, p.v));
              if (early) row.push({ text: p.early || "", cls: "note" });
              return row;
            }), 2);
      add(box, "h3", "Measurement order and SLO verdicts (ladder, then bisection steps)");
      table(box, ["#", "concurrency", "phase", "TTFT p99", "TPOT p99", "verdict"],
            run.points.filter(function (p) { return p.phase !== "repeat"; }).map(function (p, i) {
              return [i + 1, p.c, p.phase, fmt(f(p, "p99_ttft_ms")), fmt(f(p, "p99_tpot_ms")), verdict(run, p)];
            }), 3);
      var rep = run.result && run.result.repeats;
      if (rep) {
        add(box, "h3", "Repeats of " + (rep.metric || "(no objective)"));
        table(box, ["measurement", "value"], rep.values.map(function (v, i) { return [i === 0 ? "kept point" : "repeat " + i, fmt(v)]; })
              .concat([["cv", fmt(run.result.columns.cv_primary)]]), 1);
      }
    });
  }

  // Open-loop rate points: latency, achieved rate and the schedule's lag against the asked rate, TTFT during
  // each rate point, then each run's rate points with their verdicts.
  function renderOpenLoop(root) {
    var part = new Part(root, "open-loop", "Open loop: rate points");
    function ratePts(run) { return run.rate_points.filter(function (p) { return typeof p.rate === "number"; }); }
    var withRates = runs.filter(function (r) { return ratePts(r).length > 0; });
    if (withRates.length > 0) {
      var all = [];
      withRates.forEach(function (r) { ratePts(r).forEach(function (p) { all.push(p.rate); }); });
      var minR = Math.min.apply(null, all), maxR = Math.max.apply(null, all);
      var series = function (run, key) {
        return ratePts(run).filter(function (p) { return f(p, key) !== null; }).map(function (p) { return { x: p.rate, y: f(p, key) }; });
      };
      var ttft = [];
      withRates.forEach(function (r) {
        ttft.push(lineSet(tag(r, "TTFT p50"), series(r, "median_ttft_ms"), seriesColour(r, 0)));
        ttft.push(lineSet(tag(r, "TTFT p99"), series(r, "p99_ttft_ms"), seriesColour(r, 1), [5, 3]));
      });
      limits("ttft_ms").forEach(function (v) { ttft.push(limitLine(v, minR, maxR)); });
      part.chart(scatter("TTFT against request rate (open loop)", "asked rate (requests/s)", "ms", ttft, false, false));
      var tpot = [];
      withRates.forEach(function (r) {
        tpot.push(lineSet(tag(r, "TPOT p50"), series(r, "median_tpot_ms"), seriesColour(r, 0)));
        tpot.push(lineSet(tag(r, "TPOT p99"), series(r, "p99_tpot_ms"), seriesColour(r, 1), [5, 3]));
      });
      limits("itl_ms").forEach(function (v) { tpot.push(limitLine(v, minR, maxR)); });
      part.chart(scatter("TPOT against request rate (open loop)", "asked rate (requests/s)", "ms", tpot, false, false));
      var achieved = withRates.map(function (r) { return lineSet(tag(r, "achieved"), series(r, "achieved_rate"), r.colour); });
      achieved.push(refLine("achieved = asked", [{ x: minR, y: minR }, { x: maxR, y: maxR }]));
      part.chart(scatter("Achieved against asked request rate", "asked rate (requests/s)", "achieved rate (requests/s)", achieved, false, false));
      part.chart(scatter("Schedule lag p99 against request rate", "asked rate (requests/s)", "ms (actual send \u2212 scheduled)",
                         withRates.map(function (r) { return lineSet(tag(r, "lag p99"), series(r, "schedule_lag_p99_ms"), r.colour); }), false, false));
    }

    // The open-loop signature: each request's TTFT (from its scheduled instant) against when it was due.
    runs.forEach(function (run) {
      var recs = run.records.filter(function (p) { return p.rate !== null && p.sched.length > 0; });
      if (recs.length === 0) return;
      part.chart(scatter(prefix(run) + "TTFT during each rate point (open-loop signature)",
                         "scheduled instant (s since the point's first request)", "TTFT from the schedule (ms)",
                         recs.map(function (p, i) {
                           var set = lineSet("r=" + fmt(p.rate) + " req/s", p.sched.map(function (xy) { return { x: xy[0], y: xy[1] }; }), colour(i));
                           set.showLine = false; set.pointRadius = 1.5;
                           return set;
                         }), false, false));
    });

    var cols = columnsIn("rates");
    runs.forEach(function (run) {
      var rp = run.rate_points;
      if (rp.length === 0) return;
      var a = run.arrivals;
      add(part.body(), "h3", prefix(run) + "Rate points");
      if (a) {
        add(part.el, "div", [a.process ? a.process + " arrivals" : null, a.seconds !== null ? fmt(a.seconds) + " s per point" : null,
                             a.max_in_flight !== null ? "at most " + fmt(a.max_in_flight) + " in flight" : null,
                             "highest rate meeting the SLO: " + (a.rate_slo_max !== null ? fmt(a.rate_slo_max) + " req/s" : "none")]
                             .filter(function (x) { return x !== null; }).join("; "));
      }
      var drifted = rp.some(function (p) { return p.drift !== null; });
      table(part.el, ["asked rate", "step"].concat(headers(cols), ["verdict"], drifted ? ["during the point"] : []),
            rp.map(function (p) {
              var row = [fmt(p.rate), p.phase === "rate bisection" ? "bisection" : "sweep"].concat(cells(cols, p.v), [verdict(run, p)]);
              if (drifted) row.push({ text: p.drift || "", cls: "note" });
              return row;
            }), 2);
    });
    return part;
  }

  // Energy per good request against concurrency and against the asked rate, the cheapest point of each loop
  // that met the SLO marked and named, then each run's energy per point.
  function renderEnergy(root) {
    var part = new Part(root, "energy", "Energy per good request");
    function jpg(p) { var v = p.v.j_per_good_request; return typeof v === "number" ? v : null; }
    function hasEnergy(p) { return typeof p.v.energy_j === "number"; }
    var loops = [
      { key: "closed", what: "concurrency", pts: closedPoints, x: function (p) { return p.c; },
        title: "Energy per good request against concurrency", xTitle: "concurrency (streams)" },
      { key: "rates", what: "rate", pts: function (run) { return run.rate_points.filter(function (p) { return typeof p.rate === "number"; }); },
        x: function (p) { return p.rate; }, title: "Energy per good request against request rate (open loop)", xTitle: "asked rate (requests/s)" }
    ];
    loops.forEach(function (loop) {
      var withEnergy = runs.filter(function (r) { return loop.pts(r).some(function (p) { return jpg(p) !== null; }); });
      if (withEnergy.length === 0) return;
      var sets = [];
      withEnergy.forEach(function (r) {
        var pts = loop.pts(r).filter(function (p) { return jpg(p) !== null; });
        sets.push(lineSet(tag(r, "J per good request"), pts.map(function (p) { return { x: loop.x(p), y: jpg(p) }; }), seriesColour(r, 0)));
        var best = pts.filter(function (p) { return p.cheapest; });
        if (best.length > 0) {
          var mark = lineSet(tag(r, "cheapest meeting the SLO (" + (loop.key === "closed" ? "c=" + best[0].c : "r=" + fmt(best[0].rate)) + ")"),
                             [{ x: loop.x(best[0]), y: jpg(best[0]) }], multi ? r.colour : colour(1));
          mark.showLine = false; mark.pointStyle = "star"; mark.pointRadius = 11; mark.borderWidth = 3;
          sets.push(mark);
        }
      });
      var log = loop.key === "closed" ? concurrencyAxis().log : false;
      part.chart(scatter(loop.title, loop.xTitle, "J per good request", sets, log, false));
    });

    // The cheapest point of each loop that met the SLO, run by run, and against the first run.
    var rows = [];
    loops.forEach(function (loop) {
      runs.forEach(function (r) {
        if (r.cheapest[loop.key] === null) return;
        var best = loop.pts(r).filter(function (p) { return p.cheapest; })[0];
        var base = runs[0] !== r ? loop.pts(runs[0]).filter(function (p) { return p.cheapest; })[0] : null;
        var rel = best && base && jpg(base) ? ((jpg(best) - jpg(base)) / jpg(base) * 100).toFixed(1) + "%" : "-";
        rows.push([r.label, loop.what, r.cheapest[loop.key]].concat(multi ? [runs[0] === r ? "" : rel] : []));
      });
    });
    if (rows.length === 0) return part;
    add(part.body(), "h3", "Cheapest point meeting the SLO");
    table(part.el, ["run", "loop", "cheapest point meeting the SLO"].concat(multi ? ["J per good request against " + runs[0].label] : []), rows, 3);
    add(part.el, "div", "A good request met both per-request limits of the SLO (TTFT and TPOT); the point met the SLO by its p99 TTFT and p99 TPOT. " +
        "Energy from the GPUs' energy counters at the point's edges, or, marked \u201cestimate\u201d, the mean sampled power times the point's length.", "note");

    var cols = columnsIn("energy");
    runs.forEach(function (run) {
      var pts = run.points.slice().sort(function (a, b) { return a.c - b.c; }).concat(run.rate_points).filter(hasEnergy);
      if (pts.length === 0) return;
      add(part.el, "h3", prefix(run) + "Energy per point");
      table(part.el, ["point", "phase"].concat(headers(cols), ["verdict", ""]),
            pts.map(function (p) {
              var label = typeof p.rate === "number" ? "r=" + fmt(p.rate) : "c=" + p.c;
              return [label, p.phase].concat(cells(cols, p.v), [verdict(run, p), { text: p.cheapest ? "cheapest meeting the SLO" : "", cls: "note" }]);
            }), 2);
    });
    return part;
  }

  // The engine's side: its split of TTFT, its scheduler and its KV cache against concurrency, its timeline,
  // then each run's figures per point and the diagnosis.
  function renderEngine(root) {
    var part = new Part(root, "engine", "The engine's side"), c = concurrencyAxis();
    function engineRecs(run) {
      return run.records.filter(function (p) { return p.engine !== null && p.rate === null && p.phase !== "repeat"; })
                        .sort(function (a, b) { return a.c - b.c; });
    }
    function num(x) { return typeof x === "number" ? x : null; }
    function series(run, get) {
      return engineRecs(run).filter(function (p) { return num(get(p.engine)) !== null; })
                            .map(function (p) { return { x: p.c, y: get(p.engine) }; });
    }
    runs.forEach(function (run) {
      var recs = engineRecs(run).filter(function (p) {
        var e = p.engine;
        return num(e.outside_ms) !== null || num(e.queue_ms) !== null || num(e.prefill_ms) !== null || !!e.answers;
      });
      if (recs.length === 0) return;
      var split = [["outside the engine", function (e) { return e.outside_ms; }, "#9e9e9e"],
                   ["queue", function (e) { return e.queue_ms; }, "#d62728"],
                   ["prefill", function (e) { return e.prefill_ms; }, "#1f77b4"]];
      // An engine without histograms that times its requests in its answers (llama.cpp): its split request by request.
      if (recs.some(function (p) { return !!p.engine.answers; })) {
        split.push(["before the prompt (by its answers)", function (e) { return e.answers && e.answers.outside_ms.mean; }, "#bdbdbd"]);
        split.push(["prompt (by its answers)", function (e) { return e.answers && e.answers.prompt_ms.mean; }, "#6baed6"]);
      }
      var sets = split.map(function (s) {
        return { type: "bar", label: s[0], stack: "ttft", backgroundColor: s[2],
                 data: recs.map(function (p) { return num(s[1](p.engine)); }) };
      });
      sets.push({ type: "line", label: "client TTFT (mean)", data: recs.map(function (p) { return num(p.engine.client_ms); }),
                  borderColor: "#000", backgroundColor: "#000", pointRadius: 3, borderWidth: 1.5, spanGaps: false });
      part.chart({
        type: "bar",
        data: { labels: recs.map(function (p) { return p.c + (p.phase === "bisection" ? " (b)" : ""); }), datasets: sets },
        options: { animation: false, responsive: false,
                   plugins: { title: { display: true, text: prefix(run) + "Mean TTFT split against concurrency" } },
                   scales: { x: { stacked: true, title: { display: true, text: "concurrency (streams; b: bisection)" } },
                             y: { stacked: true, title: { display: true, text: "ms" } } } }
      });
    });
    var withSched = runs.filter(function (r) {
      return engineRecs(r).some(function (p) { return p.engine.running !== null || p.engine.waiting !== null; });
    });
    if (withSched.length > 0) {
      var sched = [];
      withSched.forEach(function (r) {
        sched.push(lineSet(tag(r, "running (mean)"), series(r, function (e) { return e.running && e.running.mean; }), seriesColour(r, 2)));
        sched.push(lineSet(tag(r, "running (max)"), series(r, function (e) { return e.running && e.running.max; }), seriesColour(r, 2), [2, 2]));
        sched.push(lineSet(tag(r, "waiting (mean)"), series(r, function (e) { return e.waiting && e.waiting.mean; }), seriesColour(r, 1)));
        sched.push(lineSet(tag(r, "waiting (max)"), series(r, function (e) { return e.waiting && e.waiting.max; }), seriesColour(r, 1), [2, 2]));
      });
      part.chart(scatter("Engine: running and waiting requests against concurrency", "concurrency (streams)", "requests", sched, c.log, false));
    }
    var withKv = runs.filter(function (r) { return engineRecs(r).some(function (p) { return p.engine.kv_usage !== null; }); });
    if (withKv.length > 0) {
      var kv = [];
      withKv.forEach(function (r) {
        kv.push(lineSet(tag(r, "KV usage (mean)"), series(r, function (e) { return e.kv_usage && e.kv_usage.mean * 100; }), seriesColour(r, 3)));
        kv.push(lineSet(tag(r, "KV usage (max)"), series(r, function (e) { return e.kv_usage && e.kv_usage.max * 100; }), seriesColour(r, 3), [2, 2]));
      });
      part.chart(scatter("Engine: KV-cache usage against concurrency", "concurrency (streams)", "% of the cache", kv, c.log, false));
    }
    // Each point's samples on the run's clock; the lines break between points.
    runs.forEach(function (run) {
      var recs = run.records.filter(function (p) { return p.samples.length > 0; });
      if (recs.length === 0) return;
      var lines = [[], [], [], []];
      recs.forEach(function (p) {
        p.samples.forEach(function (s) {
          lines[0].push({ x: s[0], y: s[1] }); lines[1].push({ x: s[0], y: s[2] }); lines[2].push({ x: s[0], y: s[3] === null ? null : s[3] * 100 });
        });
        var first = p.samples[0][0], last = p.samples[p.samples.length - 1][0];
        if (p.rate === null) { lines[3].push({ x: first, y: p.c }, { x: last, y: p.c }); }
        lines.forEach(function (l) { l.push({ x: last, y: null }); });
      });
      var sets = [lineSet("running", lines[0], colour(2)), lineSet("waiting", lines[1], colour(1)),
                  lineSet("KV usage (%)", lines[2], colour(3), [4, 2]), lineSet("point's concurrency", lines[3], "#777", [1, 3])];
      sets[2].yAxisID = "kv";
      sets.forEach(function (set) { set.pointRadius = 1; });
      part.chart({
        type: "scatter",
        data: { datasets: sets },
        options: { animation: false, responsive: false,
                   plugins: { title: { display: true, text: prefix(run) + "Engine timeline, point by point" },
                              legend: { labels: { boxWidth: 12 } } },
                   scales: { x: axis("time since the run's start (s)", false, false), y: axis("requests", false, false),
                             kv: { position: "right", min: 0, max: 100, title: { display: true, text: "KV usage (%)" },
                                   grid: { drawOnChartArea: false } } } }
      });
    });

    var cols = columnsIn("engine"), clockCols = columnsIn("engine_clock");
    runs.forEach(function (run) {
      var eng = inOrder(run.records.filter(function (p) { return p.engine !== null; }));
      if (eng.length === 0) return;
      add(part.body(), "h3", prefix(run) + "The engine's figures per point");
      table(part.el, ["point", "phase"].concat(headers(cols)),
            eng.map(function (p) { return [p.label, p.phase].concat(cells(cols, p.v)); }), 2);
      add(part.el, "div", "TTFT split by means (ms): the client's TTFT less the engine's is the part outside the engine (network, HTTP, the API server before the scheduler).", "note");
      var own = eng.filter(function (p) {
        return clockCols.some(function (c) { return p.v[c.name] !== null && p.v[c.name] !== undefined; });
      });
      if (own.length > 0) {
        add(part.el, "h3", prefix(run) + "The engine's own clock per point");
        table(part.el, ["point", "phase"].concat(headers(clockCols)),
              own.map(function (p) { return [p.label, p.phase].concat(cells(clockCols, p.v)); }), 2);
        add(part.el, "div", "By its answers (ms): the engine's prompt time for each request, from its slot taking the request to the first token, and the client's TTFT less it, which holds the wait for a slot. By its counters: the time in batches carrying prompt tokens and each request's first-to-last-token time. The queue is estimated by Little's law from the waiting count.", "note");
      }
      var diag = run.records.filter(function (p) { return p.engine !== null && typeof p.engine.diagnosis === "string"; });
      if (diag.length > 0) {
        add(part.el, "h3", "Why the SLO broke");
        var ul = add(part.el, "ul", null, "diagnosis");
        diag.forEach(function (p) { add(ul, "li", p.engine.diagnosis); });
      }
    });
    return part;
  }

  // The harness's own timing per point, with the notes past their thresholds.
  function renderTiming(root) {
    var part = new Part(root, "timing", "The harness's own timing"), cols = columnsIn("timing");
    runs.forEach(function (run) {
      var timed = inOrder(run.records.filter(function (p) { return p.timing !== null; }));
      if (timed.length === 0) return;
      add(part.body(), "h3", prefix(run) + "Per point");
      add(part.el, "div", "Lag: when the harness processed a socket read, after the kernel stamped its arrival. Coalesced: pieces that arrived in one read with an earlier piece of their stream.", "note");
      var noted = timed.some(function (p) { return p.timing.notes.length > 0; });
      table(part.el, ["point", "phase"].concat(headers(cols), noted ? ["note"] : []),
            timed.map(function (p) {
              var row = [p.label, p.phase].concat(cells(cols, p.v));
              if (noted) row.push({ text: p.timing.notes.join("; "), cls: "note" });
              return row;
            }), 2);
    });
    return part;
  }

  // A twin's check (bench-twin check --json, given with --twin): each point's
  // predicted figure against its measured one, on logarithmic axes so that
  // milliseconds and tokens per second share them; on the dashed line the
  // twin is exact. Circles: points the twin was fitted on; triangles: the
  // points it predicted.
  function renderTwin(root) {
    var part = new Part(root, "twin", "Twin: measured against predicted");
    var twin = data.twin;
    if (!twin || twin.points.length === 0) return part;
    var FIGURES = [["ttft_p50_ms", "TTFT p50 (ms)"], ["ttft_p99_ms", "TTFT p99 (ms)"], ["tpot_p50_ms", "TPOT p50 (ms)"],
                   ["tpot_p99_ms", "TPOT p99 (ms)"], ["output_throughput", "output tok/s"]];
    var sets = [], lo = Infinity, hi = 0;
    FIGURES.forEach(function (fig, i) {
      [true, false].forEach(function (fitted) {
        var pts = twin.points.filter(function (p) {
          var m = p.measured[fig[0]], q = p.predicted[fig[0]];
          return p.fitted === fitted && typeof m === "number" && typeof q === "number" && m > 0 && q > 0;
        }).map(function (p) {
          var m = p.measured[fig[0]], q = p.predicted[fig[0]];
          lo = Math.min(lo, m, q); hi = Math.max(hi, m, q);
          return { x: m, y: q, point: p.label };
        });
        if (pts.length === 0) return;
        var set = lineSet(fig[1] + (fitted ? ", fitted" : ", predicted"), pts, colour(i));
        set.showLine = false;
        set.pointStyle = fitted ? "circle" : "triangle";
        set.pointRadius = fitted ? 4 : 6;
        if (!fitted) set.backgroundColor = "rgba(255,255,255,0)";
        sets.push(set);
      });
    });
    if (sets.length === 0) return part;
    sets.push(refLine("equal", [{ x: lo, y: lo }, { x: hi, y: hi }]));
    var config = scatter("Predicted against measured, per point and figure", "measured", "predicted by the twin", sets, true, true);
    config.options.plugins.legend.labels.usePointStyle = true;
    config.options.plugins.tooltip = { callbacks: { label: function (ctx) {
      return ctx.dataset.label + " " + (ctx.raw.point || "") + ": measured " + fmt(ctx.raw.x) + ", predicted " + fmt(ctx.raw.y);
    } } };
    part.chart(config);
    add(part.el, "div", "Each cell: measured / predicted (error of the prediction).", "note");
    var header = ["point", "fit"].concat(FIGURES.map(function (fig) { return fig[1]; }));
    table(part.el, header, twin.points.map(function (p) {
      return [p.label, p.fitted ? "fitted" : (p.beyond ? "predicted, beyond the fit" : "predicted")].concat(FIGURES.map(function (fig) {
        var m = p.measured[fig[0]], q = p.predicted[fig[0]];
        var err = typeof m === "number" && typeof q === "number" && m !== 0 ? " (" + (q >= m ? "+" : "") + ((q - m) / m * 100).toFixed(1) + "%)" : "";
        return fmt(m) + " / " + fmt(q) + err;
      }));
    }), 2);
    [["c_slo_max", twin.c_slo_max], ["rate_slo_max_rps", twin.rate_slo_max_rps]].forEach(function (pair) {
      var v = pair[1];
      if (v && (typeof v.measured === "number" || typeof v.predicted === "number")) {
        add(part.el, "div", pair[0] + ": measured " + fmt(v.measured) + ", predicted " + fmt(v.predicted));
      }
    });
    return part;
  }

  // ---- The page, section after section, then the checks the browser test reads.

  var root = document.getElementById("report");
  renderRunHeaders(root);
  renderHeadline(root);
  var parts = [renderClosedCharts(root)];
  renderPointTables(root);
  parts.push(renderOpenLoop(root), renderEnergy(root), renderEngine(root), renderTiming(root), renderTwin(root));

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
  var shown = only && parts.filter(function (part) { return part.id === only[1] && part.headed; })[0];
  if (shown) {
    Array.prototype.forEach.call(root.children, function (child) { if (child !== shown.el) child.style.display = "none"; });
  } else if (location.hash) {
    var target = document.getElementById(decodeURIComponent(location.hash.slice(1)));
    if (target) target.scrollIntoView();
  }
  document.body.dataset.charts = String(canvases.length);
  document.body.dataset.renderMs = (performance.now() - t0).toFixed(1);
  document.body.dataset.rendered = errors.length ? "error: " + errors.join("; ") : "ok";
})();
