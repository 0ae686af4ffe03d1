-- GET with the bearer token of OSTREL_TOKEN; the path is wrk's URL path.
wrk.method = "GET"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("OSTREL_TOKEN")
