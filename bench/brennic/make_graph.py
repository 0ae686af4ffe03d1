#!/usr/bin/env python3
"""Writes a graph snapshot of the file store: NODES nodes, EDGES random
edges (seeded), for the brennic load benchmark.
   make_graph.py OUT NODES EDGES"""
import json
import random
import sys

out, nodes, edges = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1)
t = "2026-01-01T00:00:00Z"
snap = {"nodes": {}, "edges": {}}
for i in range(nodes):
    nid = "n%06d" % i
    snap["nodes"][nid] = {"id": nid, "type": "person", "label": nid,
                          "properties": {"classification": "internal", "phone": "13800000000"},
                          "created_at": t, "updated_at": t}
for k in range(edges):
    u, v = rng.randrange(nodes), rng.randrange(nodes)
    eid = "e%07d" % k
    snap["edges"][eid] = {"id": eid, "type": "knows", "source": "n%06d" % u, "target": "n%06d" % v,
                          "direction": "directed", "created_at": t}
# The demonstration seed's guard node: present, the seed leaves the graph
# alone (each of its writes would rewrite the whole snapshot).
guard = "graph:person:zhangwei"
snap["nodes"][guard] = {"id": guard, "type": "person", "label": guard, "created_at": t, "updated_at": t}
with open(out, "w") as f:
    json.dump(snap, f)
