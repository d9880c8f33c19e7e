#!/usr/bin/env bash
# Builds the benchmarks and prints every figure beside its anchor, both measured in this run, as
# ratios and differences. Each benchmark prints its figures as lines of the form
#   REPORT|figure|milliseconds|anchor|anchor milliseconds|target
# and this script only gathers them.
#
#   bench/report.sh            build into build-bench/ and run everything
#   KORVA_BENCH_BUILD=DIR      another build folder (configured with -DKORVA_BUILD_BENCH=ON)
#   KORVA_BENCH_ONLY="a b"     run only these benchmark targets
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVA_BENCH_BUILD:-$root/build-bench}
benches=${KORVA_BENCH_ONLY:-"bench_notes_vault bench_vault_core bench_mail_core bench_mail_session bench_startup"}
jobs=${KORVA_BENCH_JOBS:-2}

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
fi
if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVA_BUILD_BENCH=ON \
        "${launcher[@]}" >/dev/null
fi
targets=()
for bench in $benches; do targets+=("$bench"); done
[[ $benches == *bench_startup* ]] && targets+=(korva)
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >/dev/null

log=$build/bench-report.log
: >"$log"
for bench in $benches; do
    exe=$(find "$build/bench" -type f -name "$bench" -perm -u+x | head -n1)
    if [[ -z $exe ]]; then
        echo "REPORT|$bench|-|not built|-|-" >>"$log"
        continue
    fi
    echo "== $bench" >>"$log"
    if ! (cd "$build" && env -u WAYLAND_DISPLAY KORVA_BUILD_DIR="$build" "$exe") >>"$log" 2>&1; then
        echo "REPORT|$bench|-|failed, see $log|-|-" >>"$log"
    fi
done

printf '%-44s %10s   %-30s %10s %8s %10s   %s\n' figure ms anchor "anchor ms" ratio "+ms" target
grep '^REPORT|' "$log" | while IFS='|' read -r _ figure value anchor anchorValue target; do
    if [[ $value =~ ^[0-9.]+$ && $anchorValue =~ ^[0-9.]+$ ]]; then
        awk -v f="$figure" -v v="$value" -v a="$anchor" -v av="$anchorValue" -v t="$target" 'BEGIN {
            ratio = av > 0 ? v / av : 0
            printf "%-44s %10.1f   %-30s %10.1f %7.2fx %+10.1f   %s\n", f, v, a, av, ratio, v - av, t }'
    else
        printf '%-44s %10s   %-30s %10s %8s %10s   %s\n' "$figure" "$value" "$anchor" "$anchorValue" - - "$target"
    fi
done
echo "(full output: $log)"
