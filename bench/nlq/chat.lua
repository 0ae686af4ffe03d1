-- POST /api/v1/chat with one question and a bearer token (see tokens.lua).
local bearer = dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "tokens.lua")

function init(args)
  wrk.method = "POST"
  wrk.headers["Authorization"] = bearer()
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
