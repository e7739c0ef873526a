"""A dm_env_rpc server over a Gymnasium environment, built only from
dm_env_rpc's own protos and tensor utilities: the peer korvex is compared
with in bench/step_bench.py.

One world per stream. The world's environment is expected to restart
itself after an episode ends (Gymnasium's Autoreset wrapper): a terminated or
truncated step is reported as TERMINATED and the next step, which the
wrapper answers with the first observation of a new episode, as RUNNING, so
dm_env_adaptor sees LAST followed by FIRST.
"""

import gymnasium as gym
import numpy as np
from dm_env_rpc.v1 import dm_env_rpc_pb2, dm_env_rpc_pb2_grpc, tensor_spec_utils, tensor_utils
from google.rpc import code_pb2, status_pb2

ACTION_UID = 1
OBSERVATION_UID = 1
REWARD_UID = 2


def _specs(env):
    if not isinstance(env.action_space, gym.spaces.Discrete):
        raise ValueError(f"only Discrete action spaces are served, not {env.action_space}")
    space = env.observation_space
    if not isinstance(space, gym.spaces.Box):
        raise ValueError(f"only Box observation spaces are served, not {space}")
    action = dm_env_rpc_pb2.TensorSpec(name="action", dtype=dm_env_rpc_pb2.DataType.INT64)
    start = int(env.action_space.start)
    tensor_spec_utils.set_bounds(action, start, start + int(env.action_space.n) - 1)
    observation = dm_env_rpc_pb2.TensorSpec(
        name="observation", shape=list(space.shape), dtype=tensor_utils.np_type_to_data_type(space.dtype)
    )
    reward = dm_env_rpc_pb2.TensorSpec(name="reward", dtype=dm_env_rpc_pb2.DataType.DOUBLE)
    return dm_env_rpc_pb2.ActionObservationSpecs(
        actions={ACTION_UID: action}, observations={OBSERVATION_UID: observation, REWARD_UID: reward}
    )


class _World:
    def __init__(self, env):
        self.env = env
        self.specs = _specs(env)
        self.observation = None
        self.joined = False

    def reset(self):
        self.observation, _ = self.env.reset()

    def step(self, request):
        if self.observation is None:
            self.reset()
        reward = 0.0
        state = dm_env_rpc_pb2.EnvironmentStateType.RUNNING
        # A step without actions starts the sequence: it reports the reset's observation.
        if ACTION_UID in request.actions:
            action = tensor_utils.unpack_tensor(request.actions[ACTION_UID])
            self.observation, reward, terminated, truncated, _ = self.env.step(int(action))
            if terminated or truncated:
                state = dm_env_rpc_pb2.EnvironmentStateType.TERMINATED
        values = {OBSERVATION_UID: self.observation, REWARD_UID: np.float64(reward)}
        observations = {}
        for uid in request.requested_observations:
            if uid not in values:
                raise ValueError(f"unknown observation uid {uid}")
            observations[uid] = tensor_utils.pack_tensor(values[uid])
        return dm_env_rpc_pb2.StepResponse(state=state, observations=observations)


class GymEnvironmentServicer(dm_env_rpc_pb2_grpc.EnvironmentServicer):
    """Serves environments made by `make_env` (a callable taking no arguments)."""

    def __init__(self, make_env):
        self._make_env = make_env

    def Process(self, request_iterator, context):
        world = None
        try:
            for request in request_iterator:
                try:
                    world, response = self._handle(world, request)
                    yield response
                except Exception as e:  # reported to the client as dm_env_rpc errors are
                    yield dm_env_rpc_pb2.EnvironmentResponse(
                        error=status_pb2.Status(code=code_pb2.INTERNAL, message=f"{type(e).__name__}: {e}")
                    )
        finally:
            if world is not None:
                world.env.close()

    def _handle(self, world, request):
        kind = request.WhichOneof("payload")
        response = dm_env_rpc_pb2.EnvironmentResponse
        if kind == "step":
            if world is None or not world.joined:
                raise ValueError("step before join_world")
            return world, response(step=world.step(request.step))
        if kind == "create_world":
            if world is not None:
                raise ValueError("a world already exists on this stream")
            world = _World(self._make_env())
            return world, response(create_world=dm_env_rpc_pb2.CreateWorldResponse(world_name="gym"))
        if world is None:
            raise ValueError(f"{kind} before create_world")
        if kind == "join_world":
            world.joined = True
            world.reset()
            return world, response(join_world=dm_env_rpc_pb2.JoinWorldResponse(specs=world.specs))
        if kind == "reset":
            world.reset()
            return world, response(reset=dm_env_rpc_pb2.ResetResponse(specs=world.specs))
        if kind == "reset_world":
            world.reset()
            return world, response(reset_world=dm_env_rpc_pb2.ResetWorldResponse())
        if kind == "leave_world":
            world.joined = False
            return world, response(leave_world=dm_env_rpc_pb2.LeaveWorldResponse())
        if kind == "destroy_world":
            world.env.close()
            return None, response(destroy_world=dm_env_rpc_pb2.DestroyWorldResponse())
        raise ValueError(f"unsupported request {kind}")
