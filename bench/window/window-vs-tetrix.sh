#!/usr/bin/env bash
# Compares the game's window with Qt's tetrix example under the same platform plugin (xcb on
# a private Xvfb display): time from process start to the first painted window, peak resident
# memory, and CPU use while idle, while a piece falls at level 1, and in the second after the
# key that sends the piece down. Prints the median of RUNS runs (default 5) for each figure,
# the ratio game / tetrix, and each program's range (lowest-highest run), since a shared machine
# spreads the runs widely. Two floors follow, each what Qt alone pays for the game's tick on this
# machine: a bare view of a scene like the game's with four squares falling (scene floor), and a
# bare widget repainting one falling square (widget floor).
# Environment: BUILD_DIR (default build-bench), RUNS, BENCH_PHASE_MS (length of the idle and
# falling phases, default 3000).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
runs=${RUNS:-5}
build=${BUILD_DIR:-build-bench}

scripts/setup
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF \
    -DVELMORA_WINDOW_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_window bench_tetrix bench_floor_scene \
    bench_floor_widget >/dev/null

display=:$((90 + RANDOM % 100))
while [ -e "/tmp/.X${display#:}-lock" ]; do display=:$((90 + RANDOM % 100)); done
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
export DISPLAY=$display QT_QPA_PLATFORM=xcb
for _ in $(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done

results=$(mktemp)
trap 'kill $xvfb 2>/dev/null || true; rm -f "$results"' EXIT
for program in bench_window bench_tetrix bench_floor_scene bench_floor_widget; do
    for _ in $(seq "$runs"); do
        start=$(date +%s%3N)
        "$build/bench/window/$program" 2>/dev/null |
            awk -v p="$program" -v start="$start" '
                $1 == "first_paint_ms" { print p, "startup_ms", $2 - start; next }
                { print p, $1, $2 }' >>"$results"
    done
done

awk '
    { values[$1 " " $2] = values[$1 " " $2] " " $3 }
    function sorted(list, a,    n, i, j, t) {
        n = split(list, a, " ")
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return n
    }
    function median(list,    n, a) {
        n = sorted(list, a)
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function range(list,    n, a) {
        n = sorted(list, a)
        return sprintf("%g-%g", a[1], a[n])
    }
    END {
        split("startup_ms peak_kb cpu_percent_idle cpu_percent_falling cpu_percent_after_down", keys, " ")
        printf "%-24s %10s %10s %7s %12s %12s %14s %14s\n", "measure (median)", "game", "tetrix", "ratio",
            "scene floor", "widget floor", "game range", "tetrix range"
        for (k = 1; k <= 5; k++) {
            gl = values["bench_window " keys[k]]; tl = values["bench_tetrix " keys[k]]
            g = median(gl); t = median(tl)
            printf "%-24s %10.3f %10.3f %7s %12.3f %12.3f %14s %14s\n", keys[k], g, t, (t > 0 ? sprintf("%.2f", g / t) : "-"),
                median(values["bench_floor_scene " keys[k]]), median(values["bench_floor_widget " keys[k]]), range(gl), range(tl)
        }
    }' "$results"
