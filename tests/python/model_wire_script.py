"""A scripted client of the model service's Join stream on raw bytes, built
only from the project's .proto files and grpcio and run in a process of its
own (so two gRPC runtimes never share a process).

Usage: model_wire_script.py GENERATED_DIR ADDRESS < script.json

The script is a JSON list of messages written in order on one Join stream,
after which our side of the stream is closed:

  {"op": "predict", "request_id": "..", "env_id": "..", "leaves": ["<hex>", ..]}
  {"op": "bytes", "hex": ".."}      (written as they are, a JoinRequest or not)

With {"op": "predict", ..., "until_error_within": s} the predict is sent again
(with a numbered request id), each after the previous answer, until one is
answered with an error or s seconds have passed.

One JSON object is printed: {"replies": [{"request_id", "kind", "message",
"at"}], "status": code name, "details": text}, where "at" is the
time.monotonic() at which the reply was read (the system's monotonic clock,
comparable with that of another process on the machine).
"""

import json
import queue
import sys
import time

generated_dir, address = sys.argv[1], sys.argv[2]
sys.path.insert(0, generated_dir)

import grpc  # noqa: E402

from korvex.model.v1 import model_pb2  # noqa: E402


def predict_bytes(step, request_id):
    request = model_pb2.JoinRequest(request_id=request_id)
    predict = request.predict
    predict.context.session_id = "wire-script"
    predict.context.env_id = step["env_id"]
    predict.context.request_id = request_id
    predict.episode_info.add(episode_id="wire-script-episode")
    predict.observation.leaves.extend(bytes.fromhex(h) for h in step["leaves"])
    return request.SerializeToString()


def reply_json(raw):
    at = time.monotonic()
    reply = model_pb2.JoinResponse.FromString(raw)
    kind = reply.WhichOneof("kind")
    return {"request_id": reply.request_id, "kind": kind,
            "message": reply.error.message if kind == "error" else None, "at": at}


def main():
    script = json.load(sys.stdin)
    outgoing = queue.Queue()
    with grpc.insecure_channel(address) as channel:
        grpc.channel_ready_future(channel).result(timeout=20)
        join = channel.stream_stream("/korvex.model.v1.ModelService/Join")
        replies_iter = join(iter(outgoing.get, None), timeout=60)
        replies, status, details = [], "OK", ""
        try:
            for step in script:
                if step["op"] == "bytes":
                    outgoing.put(bytes.fromhex(step["hex"]))
                elif "until_error_within" in step:
                    deadline = time.monotonic() + step["until_error_within"]
                    n = 0
                    while True:
                        n += 1
                        outgoing.put(predict_bytes(step, f"{step['request_id']}-{n}"))
                        reply = reply_json(next(replies_iter))
                        if reply["kind"] == "error" or time.monotonic() > deadline:
                            replies.append(reply)
                            break
                else:
                    outgoing.put(predict_bytes(step, step["request_id"]))
            outgoing.put(None)
            for raw in replies_iter:
                replies.append(reply_json(raw))
        except grpc.RpcError as e:
            status, details = e.code().name, e.details()
        finally:
            outgoing.put(None)
    print(json.dumps({"replies": replies, "status": status, "details": details}))


if __name__ == "__main__":
    main()
