#!/bin/bash
# An example Slurm job for the distributed Bradley-Terry fit: 64 ranks on 4
# nodes, reading the parts a cluster job wrote in the format of
# ?Quorvane::write_comparisons (meta.txt, part-*.bin, items.txt) and writing
# theta.bin and result.txt, with a checkpoint after every Newton step.
# Submit with   sbatch quorvane-mpi.sbatch /shared/league /shared/fit
# and resubmit with RESUME=1 after a failure to continue from the checkpoint.
#SBATCH --job-name=quorvane-mpi
#SBATCH --nodes=4
#SBATCH --ntasks-per-node=16
#SBATCH --cpus-per-task=1
#SBATCH --time=02:00:00
#SBATCH --output=quorvane-mpi-%j.log
set -euo pipefail
input=${1:?the input directory of comparison parts}
output=${2:?the output directory}
# the program is installed with the package when PETSc was found at install time
program=$(Rscript -e 'cat(system.file("bin", "quorvane-mpi", package = "Quorvane"))')
[ -x "$program" ] || { echo "quorvane-mpi is not installed: install petsc64-dev (or petsc-dev) and openmpi-bin, then reinstall Quorvane" >&2; exit 1; }
resume=()
[ "${RESUME:-0}" = 1 ] && resume=(--resume)
# one rank a core; srun places them and tells each its rank
srun "$program" --input "$input" --output "$output" --trace "${resume[@]}"
