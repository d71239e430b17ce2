"""Character tokenizer of the first-generation plate text reader.

Token ids are positions in the vocabulary list of the reader's configuration. The special
tokens "<pad>", "<s>" (start), "</s>" (end) and "<unk>" take their position in that list when
it holds them and are appended after it otherwise.
"""

from __future__ import annotations

from typing import Iterable, Sequence

PAD_TOKEN = "<pad>"
BOS_TOKEN = "<s>"
EOS_TOKEN = "</s>"
UNK_TOKEN = "<unk>"


class CustomTokenizer:
    def __init__(self, vocab: Sequence[str], max_len: int):
        self.vocab = [str(token) for token in vocab]
        self.max_len = int(max_len)
        for special in (PAD_TOKEN, BOS_TOKEN, EOS_TOKEN, UNK_TOKEN):
            if special not in self.vocab:
                self.vocab.append(special)
        self.token_to_id: dict[str, int] = {}
        for index, token in enumerate(self.vocab):
            self.token_to_id.setdefault(token, index)
        self.pad_token_id = self.token_to_id[PAD_TOKEN]
        self.bos_token_id = self.token_to_id[BOS_TOKEN]
        self.eos_token_id = self.token_to_id[EOS_TOKEN]
        self.unk_token_id = self.token_to_id[UNK_TOKEN]
        self.special_ids = {self.pad_token_id, self.bos_token_id, self.eos_token_id, self.unk_token_id}

    def __len__(self) -> int:
        return len(self.vocab)

    def encode(self, text: str) -> list[int]:
        """Start id, one id per character (unknown characters as "<unk>"), end id, cut to max_len."""
        ids = [self.bos_token_id]
        ids += [self.token_to_id.get(ch, self.unk_token_id) for ch in text]
        ids.append(self.eos_token_id)
        return ids[: self.max_len] if self.max_len > 0 else ids

    def decode(self, ids: Iterable[int]) -> str:
        """The text of the ids: special tokens and ids outside the vocabulary are left out."""
        parts = []
        for raw in ids:
            index = int(raw)
            if index in self.special_ids or not 0 <= index < len(self.vocab):
                continue
            parts.append(self.vocab[index])
        return "".join(parts)
