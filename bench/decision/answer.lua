-- POST /api/v1/decision/answer with the chat benchmark's question and the
-- bearer token of OSTREL_TOKEN.
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("OSTREL_TOKEN")
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"question":"各城市的销售额是多少"}'

local shown = false
response = function(status, headers, body)
  if status ~= 200 and not shown then
    shown = true
    io.stderr:write(status .. " " .. body:sub(1, 300) .. "\n")
  end
end
