-- GET with a bearer token (see tokens.lua); the path is wrk's URL path.
local bearer = dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "tokens.lua")

function init(args)
  wrk.method = "GET"
  wrk.headers["Authorization"] = bearer()
end
