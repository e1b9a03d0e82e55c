# The S3 session workers against the project's S3 test server on loopback,
# with a real etcd for the upload ids; the tests' fixtures come with them.
if(TARGET brimlet_xfer_s3 AND TARGET brimlet_testing_s3 AND TARGET brimlet_testing)
  find_package(GTest QUIET)
  if(GTest_FOUND)
    brimlet_bench(s3workers brimlet_xfer_s3 brimlet_xfer_local brimlet_xfer_utils
                  brimlet_testing_s3 brimlet_testing GTest::gtest)
  endif()
endif()
