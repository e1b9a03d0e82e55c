# The S3 client against the project's S3 test server on loopback.
if(TARGET brimlet_xfer_s3 AND TARGET brimlet_testing_s3)
  brimlet_bench(s3 brimlet_xfer_s3 brimlet_testing_s3)
endif()
