-- POST /api/v1/chat with one question. Each wrk thread signs in as its own
-- user: the thread's token is the next word of OSTREL_TOKENS (blank
-- separated), or OSTREL_TOKEN when that is unset.
local tokens = {}
for t in (os.getenv("OSTREL_TOKENS") or os.getenv("OSTREL_TOKEN")):gmatch("%S+") do tokens[#tokens + 1] = t end
local next_token = 0

function setup(thread)
  next_token = next_token % #tokens + 1
  thread:set("token", tokens[next_token])
end

function init(args)
  wrk.method = "POST"
  wrk.headers["Authorization"] = "Bearer " .. (token or tokens[1])
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = '{"query":"各城市的销售额是多少"}'
end

-- The first refused answer of each thread goes to stderr.
local shown = false
response = function(status, headers, body)
  if status ~= 200 and not shown then
    shown = true
    io.stderr:write(status .. " " .. body:sub(1, 300) .. "\n")
  end
end
