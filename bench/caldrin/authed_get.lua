-- GET with the Authorization header of CALDRIN_AUTH (a bearer token or an
-- API key); the path is wrk's URL path.
wrk.method = "GET"
local auth = os.getenv("CALDRIN_AUTH")
if auth and auth ~= "" then wrk.headers["Authorization"] = auth end
