#!/usr/bin/env bash
# Runs every benchmark of the project and writes the ratios they report as a short table to
# bench/RESULTS.md (and stdout). A benchmark program is any add_executable of bench/<group>/; each
# runs with Google Benchmark's JSON output, and every counter named like *ratio* (speed_ratio,
# cascadeRatio) is a row.
#   bash scripts/bench.sh [BUILD_DIR]        (default: build, or $DVZ_BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-${DVZ_BUILD_DIR:-build}}
OUT=$ROOT/bench/RESULTS.md

command -v node >/dev/null 2>&1 || { echo "bench: node is missing (run scripts/install-deps.sh)" >&2; exit 1; }

mapfile -t TARGETS < <(sed -n 's/^[[:space:]]*add_executable([[:space:]]*\([A-Za-z0-9_.+-]*\).*/\1/p' bench/*/CMakeLists.txt 2>/dev/null | sort -u)
if [ ${#TARGETS[@]} -eq 0 ]; then
  echo "bench: no benchmark programs under bench/" >&2
  exit 1
fi

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
echo "bench: building ${TARGETS[*]}"
cmake --build "$BUILD" --target "${TARGETS[@]}" -j"$(nproc)" >"$BUILD/bench-build.log" 2>&1 \
  || { tail -n 40 "$BUILD/bench-build.log" >&2; echo "bench: build failed" >&2; exit 1; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
failed=()
for t in "${TARGETS[@]}"; do
  exe=$(find "$BUILD" -type f -name "$t" -perm -u+x 2>/dev/null | head -n1)
  if [ -z "$exe" ]; then
    echo "bench: $t was not built" >&2
    failed+=("$t")
    continue
  fi
  echo "bench: running $t"
  # The console report (and any summary a program prints) goes to the screen; the JSON to a file.
  if ! "$exe" --benchmark_out="$TMP/$t.json" --benchmark_out_format=json; then
    echo "bench: $t failed" >&2
    failed+=("$t")
  fi
done

node - "$TMP" "$OUT" "${failed[*]:-}" <<'JS'
const fs = require('fs');
const path = require('path');
const [dir, out, failedList] = process.argv.slice(2);
const rows = [];
const programs = [];
let context = null;
for (const f of fs.readdirSync(dir).filter((n) => n.endsWith('.json')).sort()) {
  const prog = f.replace(/\.json$/, '');
  let doc;
  try { doc = JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8')); } catch (e) { programs.push(`${prog} (unreadable JSON)`); continue; }
  context = context || doc.context;
  let n = 0;
  for (const b of doc.benchmarks || []) {
    if (b.run_type === 'aggregate' && b.aggregate_name !== 'mean') continue;
    for (const [k, v] of Object.entries(b)) {
      // "ratio" as a word or name part (speed_ratio, cascadeRatio, ratio), not inside "iterations".
      if (typeof v === 'number' && /(^|[^a-z])ratio|Ratio|RATIO/.test(k)) { rows.push([prog, b.name, k, v, b.label || '']); n++; }
    }
  }
  programs.push(n ? prog : `${prog} (no ratio counters)`);
}
const fmt = (v) => (Math.abs(v) >= 100 ? v.toFixed(0) : Math.abs(v) >= 10 ? v.toFixed(1) : v.toFixed(2));
let md = '# Benchmark ratios\n\n';
md += `Written by \`bash scripts/bench.sh\` on ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC`;
if (context) md += `, ${context.num_cpus} CPUs at ${context.mhz_per_cpu} MHz, Google Benchmark library built as ${context.library_build_type}`;
const labels = rows.some((r) => r[4]);
md += '.\n\n| program | benchmark | ratio | value |' + (labels ? ' label |' : '') + '\n|---|---|---|---:|' + (labels ? '---|' : '') + '\n';
for (const r of rows) md += `| ${r[0]} | ${r[1]} | ${r[2]} | ${fmt(r[3])} |` + (labels ? ` ${r[4]} |` : '') + '\n';
if (!rows.length) md += '| (none) | | | |\n';
md += `\nPrograms run: ${programs.join(', ') || 'none'}.\n`;
if (failedList) md += `Failed or missing: ${failedList}.\n`;
fs.writeFileSync(out, md);
process.stdout.write('\n' + md);
JS
echo "bench: table written to ${OUT#$ROOT/}"
[ ${#failed[@]} -eq 0 ]
