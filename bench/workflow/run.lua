-- POST a manual run (the "big" branch) with the bearer token of OSTREL_TOKEN;
-- the path is wrk's URL path.
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("OSTREL_TOKEN")
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"params":{"kind":"big"}}'

-- The first refused answer of each thread goes to stderr.
local shown = false
response = function(status, headers, body)
  if status ~= 200 and not shown then
    shown = true
    io.stderr:write(status .. " " .. body:sub(1, 300) .. "\n")
  end
end
