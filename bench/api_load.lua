-- Alternates between the live statistics of one migration and the health check.
local stats = os.getenv("STATS_PATH")
local auth = { ["Authorization"] = "Bearer " .. (os.getenv("TAVRIN_TOKEN") or "") }
local n = 0
request = function()
  n = n + 1
  if n % 2 == 0 then
    return wrk.format("GET", "/api/v1/health")
  end
  return wrk.format("GET", stats, auth)
end
