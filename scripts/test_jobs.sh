#!/usr/bin/env bash
# How many tests scripts/test.sh runs at once (ctest -j): twice the CPUs, since the database
# tests spend about half their time waiting on PostgreSQL, and four more for the tests that
# mostly sit out fixed waits (three of the relay test's shards wait out the tunnel's 10, 20 and
# 25 s limits, the slow-clients test the server's time-outs). Without those four, a two-core
# run kept them in four of its slots at once and left the CPUs idle for a fifth of its time:
# 123-125 s at -j 4 against 100-104 s at -j 6 and -j 8; eight cores ran 47 s at both -j 16
# and -j 20.
echo $(( $(nproc) * 2 + 4 ))
