# Sourced by the build and test scripts. timed NAME CMD...: runs CMD and
# prints how long it took, with the machine's load beside it, so the cost of
# each step stays visible; returns CMD's status.
timed() {
  local name=$1 start=$SECONDS
  shift
  local rc=0
  "$@" || rc=$?
  echo "== $name: $((SECONDS - start))s (exit $rc, load $(cut -d' ' -f1-3 /proc/loadavg))"
  return $rc
}
