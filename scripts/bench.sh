#!/usr/bin/env bash
# Runs every benchmark program of the project, pinned and repeated, and writes the ratios they report
# to bench/RESULTS.md, each as the median of the repetitions with its spread, checked against
# bench/goals.txt; then rewrites the block between "<!-- bench:begin -->" and "<!-- bench:end -->" in
# README.md from the same results, so the README never quotes another run.
#   bash scripts/bench.sh [BUILD_DIR]        (default: build, or $DVZ_BUILD_DIR)
# Environment:
#   DVZ_BENCH_REPS      repetitions of each benchmark (default 3)
#   DVZ_BENCH_CPUS      CPU list to pin to with taskset (default: the last 8 CPUs this process may use,
#                       all of them when it may use fewer than 10); bench_compthread runs on the first
#                       two of them, as on a two-core CI machine
#   DVZ_BENCH_TIMEOUT   seconds one program may run before it is stopped (default 900: a shared machine may run at half its speed)
#   DVZ_BENCH_JOBS      parallel build jobs (default 4)
# A benchmark program is any add_executable(bench_...) of bench/<group>/CMakeLists.txt; every counter named like
# *ratio* (ratio, speedup_ratio, cascadeRatio) is a row, and so is every counter bench/goals.txt names.
# The run fails (non-zero exit) when a peer it needs is missing and cannot be installed, a program fails, is
# stopped or was not built, or a benchmark skips a row (SkipWithError). A row of the previous table that this
# run did not measure is kept as a row marked "not measured in this run", never with its old figure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-${DVZ_BUILD_DIR:-build}}
OUT=$ROOT/bench/RESULTS.md
README=$ROOT/README.md
REPS=${DVZ_BENCH_REPS:-3}
TIMEOUT=${DVZ_BENCH_TIMEOUT:-900}

# The peers the benchmarks need are installed here when missing; one that cannot be installed ends the
# run with its name, so no row is left out in silence: node (this script's table, and s3rver), curl (the
# reference side of the upload and face service rows), nginx (bench_faceservice_nginx), ffmpeg (the
# liveness data set's frames) and the npm package s3rver (bench_storage's s3rver rows).
need() { # need COMMAND DEBIAN_PACKAGE WHAT_FOR
  command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ] && return 0
  local sudo=""; if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  echo "bench: installing $2 ($3)"
  { $sudo apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "$2" >/dev/null; } || true
  command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ] || { echo "bench: $1 is missing and $2 could not be installed ($3)" >&2; exit 1; }
}
need node nodejs "the results table and the s3rver rows"
need npm npm "installs s3rver"
need curl curl "the reference side of the upload and face service rows"
need nginx nginx "bench_faceservice_nginx"
need ffmpeg ffmpeg "the liveness data set's frames"
bash scripts/deps.d/storage.sh && [ -f .cache/node-s3rver/node_modules/s3rver/bin/s3rver.js ] \
  || { echo "bench: s3rver could not be installed (scripts/deps.d/storage.sh; bench_storage's s3rver rows)" >&2; exit 1; }
# bench_liveness judges real frame series from two Debian packages, cut out of their videos by ffmpeg;
# without them it fails, so they are fetched here (once, into the cache) and a failed fetch ends the run.
bash scripts/fetch-liveness-data.sh || { echo "bench: the liveness data set could not be fetched" >&2; exit 1; }

mapfile -t TARGETS < <(sed -n 's/^[[:space:]]*add_executable([[:space:]]*\(bench_[A-Za-z0-9_.+-]*\).*/\1/p' bench/*/CMakeLists.txt 2>/dev/null | sort -u)
if [ ${#TARGETS[@]} -eq 0 ]; then
  echo "bench: no benchmark programs under bench/" >&2
  exit 1
fi

# The CPUs to pin to: the last 8 of those allowed, or all of them on a small machine.
PIN=()
CPUS=${DVZ_BENCH_CPUS:-}
if command -v taskset >/dev/null 2>&1; then
  if [ -z "$CPUS" ]; then
    mapfile -t allowed < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
      awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
    if [ ${#allowed[@]} -ge 10 ]; then
      CPUS=$(printf '%s\n' "${allowed[@]: -8}" | paste -sd,)
    else
      CPUS=$(printf '%s\n' "${allowed[@]}" | paste -sd,)
    fi
  fi
  PIN=(taskset -c "$CPUS")
else
  CPUS=""
  echo "bench: taskset missing, running unpinned" >&2
fi
CPUS2=$(echo "$CPUS" | tr ',' '\n' | head -n2 | paste -sd,)

# Configured every time, so a folder made before a new program appeared still builds it; the
# benchmarks are off by default, so they are turned on here (a fresh folder is RelWithDebInfo).
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVZ_BUILD_BENCH=ON >/dev/null
echo "bench: building ${TARGETS[*]}"
cmake --build "$BUILD" --target "${TARGETS[@]}" -j"${DVZ_BENCH_JOBS:-4}" >"$BUILD/bench-build.log" 2>&1 \
  || { tail -n 40 "$BUILD/bench-build.log" >&2; echo "bench: build failed" >&2; exit 1; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo "?")
# TCP connections refused by a full listen queue (the machine's, Linux): a refused connection is tried
# again a second later, which shows in the loopback benchmarks.
listen_overflows() { awk '/^TcpExt:/ { if (!n) { for (i = 1; i <= NF; i++) if ($i == "ListenOverflows") c = i; n = 1 } else print $c }' /proc/net/netstat 2>/dev/null || true; }
OVERFLOWS_BEFORE=$(listen_overflows)
START=$(date +%s)
failed=()
for t in "${TARGETS[@]}"; do
  exe=$(find "$BUILD" -type f -name "$t" -perm -u+x 2>/dev/null | head -n1)
  if [ -z "$exe" ]; then
    echo "bench: $t was not built" >&2
    failed+=("$t (not built)")
    continue
  fi
  pin=("${PIN[@]}")
  if [ "$t" = bench_compthread ] && [ ${#PIN[@]} -gt 0 ]; then pin=(taskset -c "$CPUS2"); fi
  echo "bench: running $t (${pin[*]:-unpinned}, $REPS repetitions)"
  # The console shows the aggregates; the JSON file holds every repetition.
  rc=0
  timeout --kill-after=10 "$TIMEOUT" "${pin[@]}" "$exe" --benchmark_out="$TMP/$t.json" --benchmark_out_format=json \
    --benchmark_repetitions="$REPS" --benchmark_display_aggregates_only=true \
    --benchmark_enable_random_interleaving=true || rc=$?
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "bench: $t stopped after ${TIMEOUT}s" >&2
    failed+=("$t (stopped after ${TIMEOUT} s)")
  elif [ $rc -ne 0 ]; then
    echo "bench: $t failed" >&2
    failed+=("$t (exit $rc)")
  fi
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo "?")
OVERFLOWS=""
if [ -n "$OVERFLOWS_BEFORE" ]; then OVERFLOWS=$(( $(listen_overflows) - OVERFLOWS_BEFORE )); fi
SECS=$(( $(date +%s) - START ))

# The table: exit status 3 when a benchmark skipped a row (SkipWithError), which fails the run too.
table_rc=0
node - "$TMP" "$OUT" "$README" "$ROOT/bench/goals.txt" "$(printf '%s;' "${failed[@]:-}")" \
  "$CPUS" "$CPUS2" "$REPS" "$LOAD_BEFORE" "$LOAD_AFTER" "$SECS" "$(nproc)" "$OVERFLOWS" "$(printf '%s;' "${TARGETS[@]}")" <<'JS' || table_rc=$?
const fs = require('fs');
const path = require('path');
const [dir, out, readme, goalsFile, failedList, cpus, cpus2, reps, loadBefore, loadAfter, secs, nproc, overflows, targetList] = process.argv.slice(2);
const targets = targetList.split(';').filter(Boolean);

// Goals: program, benchmark pattern, counter, >= or <=, value; or, without the last two, a counter
// that is shown although its name has no "ratio" in it.
const goals = [];
const shown = [];
if (fs.existsSync(goalsFile)) {
  for (const line of fs.readFileSync(goalsFile, 'utf8').split('\n')) {
    const f = line.replace(/#.*/, '').trim().split(/\s+/);
    if (f.length === 5 && (f[3] === '>=' || f[3] === '<=')) goals.push({ prog: f[0], re: new RegExp(`^${f[1]}$`), counter: f[2], op: f[3], value: Number(f[4]), used: false });
    else if (f.length === 3) shown.push({ prog: f[0], re: new RegExp(`^${f[1]}$`), counter: f[2] });
  }
}

// Rows: one per program, benchmark (without the repetition suffixes) and ratio counter, with the value of
// every repetition that ran.
const rows = new Map();
const programs = [];
const complete = new Set(); // programs whose output was read
const skipped = []; // benchmarks that ended with an error (SkipWithError), as "program benchmark: message"
const skippedNames = new Set();
let context = null;
for (const f of fs.readdirSync(dir).filter((n) => n.endsWith('.json')).sort()) {
  const prog = f.replace(/\.json$/, '');
  let doc;
  // Google Benchmark writes a counter that is not a number as a bare nan or inf, which JSON lacks.
  const raw = fs.readFileSync(path.join(dir, f), 'utf8').replace(/:\s*-?(nan|inf(inity)?)\b/gi, ': null');
  try { doc = JSON.parse(raw); } catch (e) { programs.push(`${prog} (unreadable output)`); continue; }
  context = context || doc.context;
  complete.add(prog);
  let n = 0;
  for (const b of doc.benchmarks || []) {
    const name = b.run_name || b.name.replace(/\/repeats:\d+$/, '');
    if (b.error_occurred) {
      if (!skippedNames.has(`${prog}\u0000${name}`)) skipped.push(`${prog} ${name}: ${b.error_message || 'skipped'}`);
      skippedNames.add(`${prog}\u0000${name}`);
      continue;
    }
    if (b.run_type === 'aggregate') continue;
    for (const [k, v] of Object.entries(b)) {
      // "ratio" as a word or name part (speed_ratio, cascadeRatio, ratio), not inside "iterations".
      if (typeof v !== 'number') continue;
      // A counter that a goal or a shown line names is a row whatever its name.
      const isShown = [...shown, ...goals].some((x) => x.prog === prog && x.counter === k && x.re.test(name));
      if (!isShown && !/(^|[^a-z])ratio|Ratio|RATIO/.test(k)) continue;
      const key = `${prog}\u0000${name}\u0000${k}`;
      if (!rows.has(key)) rows.set(key, { prog, name, counter: k, values: [] });
      rows.get(key).values.push(v);
      n++;
    }
  }
  programs.push(n ? prog : `${prog} (no ratio counters)`);
}

const fmt = (v) => (Math.abs(v) >= 100 ? v.toFixed(0) : Math.abs(v) >= 10 ? v.toFixed(1) : v.toFixed(2));
const median = (a) => { const s = [...a].sort((x, y) => x - y); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const list = [...rows.values()].sort((a, b) => (a.prog + '\u0000' + a.name + '\u0000' + a.counter).localeCompare(b.prog + '\u0000' + b.name + '\u0000' + b.counter));
for (const r of list) {
  r.median = median(r.values);
  r.min = Math.min(...r.values);
  r.max = Math.max(...r.values);
  const g = goals.find((g) => g.prog === r.prog && g.counter === r.counter && g.re.test(r.name));
  if (g) {
    g.used = true;
    const met = g.op === '>=' ? r.median >= g.value : r.median <= g.value;
    r.goal = `${g.op === '>=' ? '≥' : '≤'} ${g.value}: ${met ? 'met' : '**not met**'}`;
  }
}
// Rows of the previous table that this run did not measure although their program is still one of the
// benchmarks: the program failed, stopped or was not built, its output could not be read, or the
// benchmark skipped. They stay as rows marked so, never with the old figure. (A row whose benchmark ran
// and no longer has it, or whose program is gone, is dropped.)
const failedProgs = new Set(failedList.split(';').filter(Boolean).map((f) => f.split(' ')[0]));
const stale = [];
if (fs.existsSync(out)) {
  const measured = new Set(list.map((r) => `${r.prog}\u0000${r.name}\u0000${r.counter}`));
  for (const line of fs.readFileSync(out, 'utf8').split('\n')) {
    const c = line.split('|').map((x) => x.trim());
    // | program | benchmark | counter | median | spread | goal |
    if (c.length !== 8 || !/^bench_/.test(c[1]) || !c[2] || !c[3]) continue;
    const [prog, name, counter] = [c[1], c[2], c[3]];
    const key = `${prog}\u0000${name}\u0000${counter}`;
    if (measured.has(key) || stale.some((r) => r.key === key) || !targets.includes(prog)) continue;
    if (!(failedProgs.has(prog) || !complete.has(prog) || skippedNames.has(`${prog}\u0000${name}`))) continue;
    const r = { key, prog, name, counter, goal: '' };
    const g = goals.find((g) => g.prog === prog && g.counter === counter && g.re.test(name));
    if (g) {
      g.used = true;
      r.goal = `${g.op === '>=' ? '≥' : '≤'} ${g.value}: not measured in this run`;
    }
    stale.push(r);
  }
}
const staleLine = (r) => `| ${r.prog} | ${r.name} | ${r.counter} | not measured in this run | | ${r.goal} |\n`;
const rowKey = (r) => r.prog + '\u0000' + r.name + '\u0000' + r.counter;
const spread = (r) => (r.values.length > 1 ? `${fmt(r.min)} – ${fmt(r.max)}` : 'one run');
const when = new Date().toISOString().slice(0, 16).replace('T', ' ');
let about = `Written by \`bash scripts/bench.sh\` on ${when} UTC in ${Math.round(secs / 60)} min`;
if (context) about += `; ${context.num_cpus} CPUs at ${context.mhz_per_cpu} MHz, Google Benchmark library built as ${context.library_build_type}`;
about += cpus ? `; pinned with taskset to CPUs ${cpus} (bench_compthread to ${cpus2})` : '; not pinned (taskset missing)';
about += `; load average (1, 5, 15 min) ${loadBefore} before and ${loadAfter} after, of ${nproc} CPUs`;
if (overflows !== '') about += `; ${overflows} TCP connections of the machine met a full listen queue during the run (each is retried after a second)`;
about += `; each figure is the median of ${reps} repetitions, with the lowest and highest.`;

// The liveness group: bench_liveness's counts by attack type and part, as one table (the same rows
// as below, turned so that a reader sees each attack type once).
function livenessSection(level) {
  const cell = new Map();
  const parts = new Set(), types = [];
  for (const r of list) {
    if (r.prog !== 'bench_liveness') continue;
    const m = /^Liveness\/([^/]+)\/([^/]+)/.exec(r.name);
    if (!m) continue;
    parts.add(m[1]);
    if (m[2] !== 'RealSeries' && !types.includes(m[2])) types.push(m[2]);
    cell.set(`${m[1]}|${m[2]}|${r.counter}`, r.median);
  }
  if (!parts.size) return '';
  const order = ['Tuning', 'HeldOut'].filter((p) => parts.has(p));
  const name = { Tuning: 'tuning', HeldOut: 'held-out' };
  const get = (p, t, c) => cell.get(`${p}|${t}|${c}`);
  const num = (v) => (Number.isInteger(v) ? String(v) : fmt(v));
  const pct = (v) => (v === undefined ? '–' : `${v.toFixed(1)} %`);
  const count = (n, of, p) => (of === undefined ? '–' : `${num(n)} / ${num(of)} (${pct(p)})`);
  let s = `${level} liveness\n\n`;
  s += 'Attacks accepted by the pre-exam check per attack type: series of five photos as the Baidu path judges them (the series check, then the weakest photo), ';
  s += 'and every attack photo alone by its passive score (what the Tencent path judges of its one photo; the series check still sees the series). Real frame series refused. The held-out part was never used to set a limit (eval/liveness/README.md). Counts, the same in every repetition.\n\n';
  s += '| attack | ' + order.map((p) => `${name[p]}: series accepted | ${name[p]}: photos accepted alone`).join(' | ') + ' |\n';
  s += '|---|' + order.map(() => '---|---|').join('') + '\n';
  for (const t of types)
    s += `| \`${t}\` | ` + order.map((p) => `${count(get(p, t, 'accepted'), get(p, t, 'attacks'), get(p, t, 'accepted_percent'))} | ${pct(get(p, t, 'photo_accepted_percent'))}`).join(' | ') + ' |\n';
  s += '| real series refused (of them barely moving) | ' + order.map((p) =>
    `${count(get(p, 'RealSeries', 'real_refused'), get(p, 'RealSeries', 'real_series'), get(p, 'RealSeries', 'real_refused_percent'))}` +
    ` (${num(get(p, 'RealSeries', 'still_real_refused') ?? 0)} / ${num(get(p, 'RealSeries', 'still_real_series') ?? 0)})` +
    ` | real photos refused alone: ${pct(get(p, 'RealSeries', 'real_photo_refused_percent'))}`).join(' | ') + ' |\n';
  return s;
}

let md = '# Benchmark ratios\n\n' + about + '\n\n';
md += '| program | benchmark | counter | median | spread | goal |\n|---|---|---|---:|---|---|\n';
const rowLine = (r) => `| ${r.prog} | ${r.name} | ${r.counter} | ${fmt(r.median)} | ${spread(r)} | ${r.goal || ''} |\n`;
const table = [...list.map((r) => [rowKey(r), rowLine(r), r]), ...stale.map((r) => [rowKey(r), staleLine(r), r])]
  .sort((a, b) => a[0].localeCompare(b[0]));
for (const [, line] of table) md += line;
if (!table.length) md += '| (none) | | | | | |\n';
const unmeasured = goals.filter((g) => !g.used);
if (unmeasured.length) md += `\nGoals not measured in this run: ${unmeasured.map((g) => `${g.prog} ${g.re.source.slice(1, -1)} ${g.counter} ${g.op} ${g.value}`).join('; ')}.\n`;
md += `\nPrograms run: ${programs.join(', ') || 'none'}.\n`;
const failed = failedList.split(';').filter(Boolean);
if (failed.length) md += `Failed, stopped or missing: ${failed.join(', ')}.\n`;
if (skipped.length) md += `Skipped rows (the run failed): ${skipped.join('; ')}.\n`;
const live = livenessSection('##');
if (live) md += '\n' + live;
fs.writeFileSync(out, md);
process.stdout.write('\n' + md);

// The README block: the rows that have a goal, from the same results.
if (fs.existsSync(readme)) {
  const text = fs.readFileSync(readme, 'utf8');
  const begin = '<!-- bench:begin -->', end = '<!-- bench:end -->';
  const a = text.indexOf(begin), b = text.indexOf(end);
  if (a >= 0 && b > a) {
    let block = `${begin}\n${about} The whole table is in [bench/RESULTS.md](bench/RESULTS.md).\n\n`;
    block += '| program | benchmark | counter | median | spread | goal |\n|---|---|---|---:|---|---|\n';
    const withGoal = table.filter(([, , r]) => r.goal);
    for (const [, line] of withGoal) block += line;
    if (!withGoal.length) block += '| (no goal measured) | | | | | |\n';
    if (unmeasured.length) block += `\nNot measured in this run: ${unmeasured.map((g) => `${g.prog} ${g.counter} ${g.op} ${g.value}`).join('; ')}.\n`;
    if (failed.length) block += `\nFailed, stopped or missing: ${failed.join(', ')}.\n`;
    if (skipped.length) block += `\nSkipped rows (the run failed): ${skipped.join('; ')}.\n`;
    const liveBlock = livenessSection('####');
    if (liveBlock) block += '\n' + liveBlock;
    fs.writeFileSync(readme, text.slice(0, a) + block + text.slice(b));
  } else {
    process.stderr.write('bench: README.md has no bench:begin/bench:end block; left as it is\n');
  }
}
if (skipped.length) {
  process.stderr.write(`bench: ${skipped.length} benchmark(s) skipped a row: ${skipped.join('; ')}\n`);
  process.exitCode = 3;
}
JS
if [ $table_rc -ne 0 ] && [ $table_rc -ne 3 ]; then echo "bench: the table could not be written" >&2; exit 1; fi
echo "bench: table written to ${OUT#$ROOT/} and README.md"
[ ${#failed[@]} -eq 0 ] && [ $table_rc -eq 0 ]
