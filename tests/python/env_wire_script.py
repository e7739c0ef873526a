"""A scripted client of the environment service, built only from the
project's .proto files and grpcio and run in a process of its own (so two gRPC
runtimes never share a process).

Usage: env_wire_script.py GENERATED_DIR ADDRESS WORKFLOW_EDITION [IMPORT] < script.json

IMPORT says where the generated `korvex` folder goes and what is imported
first: `stubs-first` (the default) puts it at the front of sys.path and
imports only the stubs; `before-korvex` puts it at the front and then imports
the installed korvex package, as a user's script beside its stubs would;
`after-korvex` imports korvex first and then appends the folder to sys.path.
In the last two the stubs must import beside the installed package.

The script is a JSON list of steps, run in order on one channel and one Join
stream (opened on first use). Each step prints nothing; at the end one JSON
list with one result per step is printed.

  {"op": "handshake"}
  {"op": "reset", "seeds": [..], "options": {..}, "env_indices": [..], "timeout_ms": n}
  {"op": "step", "leaves": ["<hex>", ..], "env_indices": [..], "timeout_ms": n}
  {"op": "render", "env_indices": [..]}
  {"op": "close"}
  {"op": "shutdown", "reason": "..."}
  {"op": "sleep", "seconds": s}
  {"op": "raw", "hex": ["<hex>", ..]}   (on a Join stream of its own: each
      message written as it is, a JoinRequest or not, then our side closed;
      the result is {"replies": [request ids], "status": code name, "details"})

Leaves are the raw slabs of the batched value, one per leaf in walk order.
"""

import base64
import json
import queue
import sys
import time

generated_dir, address, edition = sys.argv[1], sys.argv[2], sys.argv[3]
import_order = sys.argv[4] if len(sys.argv) > 4 else "stubs-first"
if import_order == "after-korvex":
    import korvex

    sys.path.append(generated_dir)
else:
    sys.path.insert(0, generated_dir)
    if import_order == "before-korvex":
        import korvex

import grpc  # noqa: E402

from korvex.core.v1 import core_pb2  # noqa: E402
from korvex.env.v1 import env_pb2, env_pb2_grpc  # noqa: E402
from korvex.spaces.v1 import spaces_pb2  # noqa: E402

if import_order != "stubs-first":
    # Beside, not instead of, the installed package.
    assert korvex.PyEnvServer and korvex.__version__, korvex.__file__


def meta_to_json(value):
    kind = value.WhichOneof("kind")
    if kind is None:
        return None
    if kind == "list":
        return [meta_to_json(v) for v in value.list.items]
    if kind == "map":
        return map_to_json(value.map)
    if kind == "bytes":
        return {"bytes": base64.b64encode(value.bytes).decode()}
    return getattr(value, kind)


def map_to_json(meta_map):
    return {k: meta_to_json(v) for k, v in sorted(meta_map.entries.items())}


def json_to_meta(obj):
    v = spaces_pb2.MetaValue()
    if obj is None:
        pass
    elif isinstance(obj, bool):
        v.bool = obj
    elif isinstance(obj, int):
        v.integer = obj
    elif isinstance(obj, float):
        v.number = obj
    elif isinstance(obj, str):
        v.text = obj
    elif isinstance(obj, list):
        v.list.items.extend(json_to_meta(x) for x in obj)
    elif isinstance(obj, dict):
        for key, item in obj.items():
            v.map.entries[key].CopyFrom(json_to_meta(item))
    return v


def json_to_map(obj):
    m = spaces_pb2.MetaMap()
    for key, item in obj.items():
        m.entries[key].CopyFrom(json_to_meta(item))
    return m


def space_kind(spec):
    return spec.WhichOneof("spec")


class Join:
    """One Join stream with one request in flight at a time."""

    def __init__(self, stub):
        self.requests = queue.Queue()
        self.responses = stub.Join(iter(self.requests.get, None))
        self.counter = 0

    def call(self, request):
        self.counter += 1
        request.request_id = f"script-{self.counter}"
        self.requests.put(request)
        return next(self.responses)

    def close(self):
        self.requests.put(None)


def response_to_json(resp):
    out = {"kind": resp.WhichOneof("kind"), "request_id": resp.request_id}
    for field in ("endpoint_total_ns", "decode_ns", "user_ns", "encode_ns", "queue_ns"):
        if resp.HasField(field):
            out[field] = getattr(resp, field)
    kind = out["kind"]
    if kind == "error":
        e = resp.error
        out["code"] = env_pb2.EnvErrorCode.Name(e.code)
        out["message"] = e.message
        out["recoverable"] = e.is_recoverable
    elif kind == "reset":
        out["leaves"] = [leaf.hex() for leaf in resp.reset.observation.leaves]
        out["infos"] = map_to_json(resp.reset.infos)
    elif kind == "step":
        s = resp.step
        out["leaves"] = [leaf.hex() for leaf in s.observation.leaves]
        out["rewards"] = list(s.rewards)
        out["terminated"] = list(s.terminated_mask)
        out["truncated"] = list(s.truncated_mask)
        out["infos"] = map_to_json(s.infos)
        out["env_indices"] = list(s.env_indices)
        out["completed"] = len(s.completed_episodes)
    elif kind == "render":
        r = resp.render
        out["frame"] = base64.b64encode(r.frame).decode() if r.HasField("frame") else None
    elif kind == "close":
        out["final_episodes"] = len(resp.close.final_episodes)
    return out


def raw_join(channel, messages):
    join = channel.stream_stream("/korvex.env.v1.EnvService/Join")
    replies, status, details = [], "OK", ""
    try:
        for raw in join(iter([bytes.fromhex(h) for h in messages]), timeout=60):
            replies.append(env_pb2.JoinResponse.FromString(raw).request_id)
    except grpc.RpcError as e:
        status, details = e.code().name, e.details()
    return {"replies": replies, "status": status, "details": details}


def main():
    script = json.load(sys.stdin)
    results = []
    with grpc.insecure_channel(address) as channel:
        grpc.channel_ready_future(channel).result(timeout=20)
        stub = env_pb2_grpc.EnvServiceStub(channel)
        join = None
        for step in script:
            op = step["op"]
            try:
                if op == "handshake":
                    hs = stub.Handshake(
                        env_pb2.HandshakeRequest(
                            base=core_pb2.HandshakeRequest(
                                protocol_generation="korvex-wire-v1",
                                peer_info=core_pb2.PeerInfo(component="wire-script", language="python"),
                                supported_workflow_editions=[edition],
                            )
                        ),
                        timeout=20,
                    )
                    c = hs.env_contract
                    results.append({
                        "compatible": hs.base.compatible,
                        "component": hs.base.peer_info.component,
                        "id": c.spec.id,
                        "num_envs": c.num_envs,
                        "render_mode": c.render_mode,
                        "autoreset_mode": c.autoreset_mode,
                        "observation_kind": space_kind(c.spec.observation_space),
                        "action_kind": space_kind(c.spec.action_space),
                        "metadata": map_to_json(c.spec.metadata) if c.spec.HasField("metadata") else None,
                    })
                elif op == "sleep":
                    time.sleep(step["seconds"])
                    results.append(None)
                elif op == "raw":
                    results.append(raw_join(channel, step["hex"]))
                elif op == "shutdown":
                    resp = stub.Shutdown(
                        env_pb2.ShutdownRequest(base=core_pb2.ShutdownRequest(reason=step.get("reason", "script"))),
                        timeout=20,
                    )
                    results.append({"accepted": resp.base.accepted, "message": resp.base.message})
                else:
                    if join is None:
                        join = Join(stub)
                    req = env_pb2.JoinRequest()
                    if op == "reset":
                        r = req.reset
                        r.seeds.extend(step.get("seeds", []))
                        if "options" in step:
                            r.options.CopyFrom(json_to_map(step["options"]))
                        r.env_indices.extend(step.get("env_indices", []))
                        r.timeout_ms = step.get("timeout_ms", 0)
                    elif op == "step":
                        s = req.step
                        s.action.leaves.extend(bytes.fromhex(h) for h in step["leaves"])
                        s.env_indices.extend(step.get("env_indices", []))
                        s.timeout_ms = step.get("timeout_ms", 0)
                    elif op == "render":
                        req.render.env_indices.extend(step.get("env_indices", []))
                    elif op == "close":
                        req.close.reason = "script close"
                    else:
                        raise ValueError(f"unknown op {op}")
                    results.append(response_to_json(join.call(req)))
            except grpc.RpcError as e:
                results.append({"rpc_error": e.code().name, "details": e.details()})
        if join is not None:
            join.close()
    print(json.dumps(results))


if __name__ == "__main__":
    main()
