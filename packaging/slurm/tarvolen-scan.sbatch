#!/bin/bash
# tarvolen-scan over a Slurm cluster, one array task per video file:
#
#   sbatch --array=0-$((N-1))%LIMIT tarvolen-scan.sbatch LIST OUTDIR [tarvolen-scan options...]
#
# LIST holds one video file a line (N lines). Task i scans the file on line
# i+1 into OUTDIR/<the file's folder>/, its absolute folder repeated below
# OUTDIR, so that files of the same name in different folders never write
# over each other's outputs (footage/a/cam.avi -> OUTDIR/.../footage/a/
# cam.events.jsonl, cam.scan.json, ...). The options after OUTDIR go to
# tarvolen-scan as they are (not -o). The task's exit status is the scan's
# (0 scanned, 1 the file or an output failed, 2 usage); its log names the
# file. num_threads is the task's CPUs (--cpus-per-task) unless an option
# sets it. TARVOLEN_SCAN names another tarvolen-scan than the one on PATH.
#
#SBATCH --job-name=tarvolen-scan
#SBATCH --cpus-per-task=1
#SBATCH --output=tarvolen-scan_%A_%a.log

set -u
usage="usage: sbatch --array=0-\$((N-1))[%LIMIT] tarvolen-scan.sbatch LIST OUTDIR [tarvolen-scan options...]"
if [ $# -lt 2 ]; then
  echo "tarvolen-scan.sbatch: $usage" >&2
  exit 2
fi
list="$1"
outdir="$2"
shift 2
task="${SLURM_ARRAY_TASK_ID:-}"
if [ -z "$task" ]; then
  echo "tarvolen-scan.sbatch: not an array task; $usage" >&2
  exit 2
fi
if [ ! -r "$list" ]; then
  echo "tarvolen-scan.sbatch: task $task: cannot read the list $list" >&2
  exit 2
fi
# Line task+1, as it stands (spaces kept; a DOS line end dropped).
file="$(sed -n "$((task + 1)){p;q}" "$list")"
file="${file%$'\r'}"
if [ -z "$file" ]; then
  echo "tarvolen-scan.sbatch: task $task: line $((task + 1)) of $list is empty or missing" >&2
  exit 2
fi
folder="$(realpath -m -s -- "$(dirname -- "$file")")"
destination="${outdir%/}${folder}"

scan="${TARVOLEN_SCAN:-tarvolen-scan}"
echo "tarvolen-scan task ${SLURM_ARRAY_JOB_ID:-?}_$task on $(hostname -s): $file -> $destination"
"$scan" --set "num_threads=${SLURM_CPUS_PER_TASK:-1}" "$@" -o "$destination" -- "$file"
status=$?
echo "tarvolen-scan task ${SLURM_ARRAY_JOB_ID:-?}_$task: $file: exit status $status"
exit "$status"
