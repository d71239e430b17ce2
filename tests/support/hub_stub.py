"""A stand-in for the `huggingface_hub` download client, put into sys.modules by tests.

`behaviour(endpoint, filename, local_dir)` decides each call: return file content (bytes) to
write it at local_dir/filename, a path text to return as it is, or raise to fail.
"""

import os
import types
from pathlib import Path


class HubStub:
    def __init__(self, behaviour=None):
        self.calls = []
        self.behaviour = behaviour or (lambda endpoint, filename, local_dir: b"weights")

    def hf_hub_download(self, repo_id, filename, revision=None, local_dir=None, endpoint=None, **kwargs):
        self.calls.append({"repo_id": repo_id, "filename": filename, "revision": revision,
                           "local_dir": local_dir, "endpoint": endpoint,
                           "env_endpoint": os.environ.get("HF_ENDPOINT"), "extra": kwargs})
        result = self.behaviour(endpoint, filename, local_dir)
        if isinstance(result, bytes):
            target = Path(local_dir) / filename
            target.write_bytes(result)
            return str(target)
        return result

    def module(self):
        mod = types.ModuleType("huggingface_hub")
        mod.hf_hub_download = self.hf_hub_download
        return mod
