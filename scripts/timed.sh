# Sourced by the build and test scripts. timed NAME CMD...: runs CMD and
# prints how long it took and the CPU time it used (user + system of every
# process it waited for), with the machine's load beside it, so the cost of
# each step stays visible on a shared machine where wall time alone misleads;
# returns CMD's status.

# The CPU seconds (user + system) of this shell's finished children so far,
# from the kernel's count for the shell itself (a $(...) subshell would only
# see its own children).
children_cpu() {
  local ticks
  ticks=$(getconf CLK_TCK)
  awk -v hz="$ticks" '{ printf "%.0f", ($16 + $17) / hz }' "/proc/$$/stat"
}

timed() {
  local name=$1 start=$SECONDS cpu_start
  cpu_start=$(children_cpu)
  shift
  local rc=0
  "$@" || rc=$?
  echo "== $name: $((SECONDS - start))s, CPU $(($(children_cpu) - cpu_start))s (exit $rc, load $(cut -d' ' -f1-3 /proc/loadavg))"
  return $rc
}
