#!/usr/bin/env python3
"""A zero-latency OpenAI-compatible model for the chat and evidence-answer
benchmarks: every text-to-SQL prompt (built-in or from the prompt library) gets one fixed statement over the
demonstration warehouse, the answers' decomposition and verification their
JSON, every other prompt a short sentence.  Usage: fake_model.py PORT"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SQL = ("<SQL>SELECT c.city, SUM(o.sales_amount) AS total_sales FROM orders o JOIN customers c "
       "ON o.customer_id = c.customer_id GROUP BY c.city</SQL><EXPLANATION>按城市汇总</EXPLANATION>")


def is_text2sql(prompt):
    """A text-to-SQL prompt: the built-in one (its <question> block) or the
    prompt library's template (its line "用户问题: "), each with the SQL
    dialect section."""
    return "SQL方言: " in prompt and ("<question>" in prompt or "\n用户问题: " in prompt)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body leave at once (no Nagle wait on the client's ACK).
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            prompt = json.loads(body)["messages"][-1]["content"]
        except Exception:
            prompt = ""
        if self.path.endswith("/embeddings"):
            n = len(json.loads(body).get("input", [])) if body else 1
            out = {"data": [{"index": i, "embedding": [0.1, 0.2, 0.3, 0.4]} for i in range(n)]}
        else:
            if is_text2sql(prompt):
                content = SQL
            elif prompt.startswith("你是资深数据分析专家。请将用户的决策问题拆解"):
                content = json.dumps({"sub_questions": ["各城市的销售额是多少"]}, ensure_ascii=False)
            elif prompt.startswith("你是严谨的事实核查员"):
                content = '{"verdicts":[]}'
            elif "会话摘要助手" in prompt:
                rounds = prompt.count("<conversation>")
                content = "\n".join(f"{i}. 问各城市销售额，上海最高" for i in range(1, rounds + 1))
            else:
                content = "上海销售额最高。"
            out = {"id": "b", "object": "chat.completion", "model": "fake",
                   "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                                "finish_reason": "stop"}],
                   "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}
        data = json.dumps(out).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
